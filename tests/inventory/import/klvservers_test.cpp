// The servers exchange file's reader: its refusals with their exact texts, and the candidates it
// builds (main protocol, profile, key files from a real ~/.ssh folder, routes between the file's
// servers), checked on small files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import_test_support.hpp"
#include "inventory/import/klvservers.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace ii = commands::servers::inventory_import;
namespace kv = ii::klvservers;
using nlohmann::json;

// The servers are a list rather than a json value: a braced json of one object is that object.
std::string file_of(const std::vector<json>& servers) {
    return json{{"format", "kelvantrim-servers"}, {"version", 1}, {"servers", json(servers)}}
        .dump();
}

json server(const std::string& name, json extra = json::object()) {
    json s = {{"name", name},
              {"host", "10.0.0.1"},
              {"protocols", {"ssh"}},
              {"username", "ops"},
              {"environment", "dev"}};
    s.update(extra);
    return s;
}

class ExchangeReader : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(ssh_dir());
        std::ofstream(ssh_dir() / "id_ed25519") << "key";
        std::filesystem::create_directory(ssh_dir() / "a_folder");
    }
    std::filesystem::path ssh_dir() const { return home.path() / ".ssh"; }
    std::expected<ii::ImportPreview, std::string> read(std::string_view text) {
        return kv::read(text, ssh_dir());
    }

    TempDir home;
};

TEST_F(ExchangeReader, RefusesWhatIsNotAWholeValidFile) {
    const std::string valid = "the file is not a valid Kelvantrim servers file: ";
    std::string many_servers = "[";
    for (int i = 0; i < 2001; ++i)
        many_servers +=
            std::string(i ? "," : "") + R"({"name":"s","host":"h","protocols":["ssh"]})";
    many_servers += "]";
    const json nine = json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
    struct Case {
        std::string label;
        std::string text;
        std::string message;  // exact, or the start of it when `prefix` is set
        bool prefix = false;
        std::string inside = {};  // a part the message must hold
    } cases[] = {
        {"broken JSON", "{\"format\":", valid, true, "at line 1 column"},
        {"unknown top-level key",
         R"({"format":"kelvantrim-servers","version":1,"servers":[],"x":1})", valid, true,
         "unknown field `x`"},
        {"repeated key", R"({"format":"kelvantrim-servers","version":1,"version":1,"servers":[]})",
         valid, true, "duplicate field `version`"},
        {"unknown server key", file_of({server("a", {{"password", "x"}})}), valid, true,
         "unknown field `password`"},
        {"repeated server key",
         R"({"format":"kelvantrim-servers","version":1,"servers":[{"name":"a","name":"b","host":"h","protocols":["ssh"]}]})",
         valid, true, "duplicate field `name`"},
        {"unknown option key", file_of({server("a", {{"ssh_options", {{"mosh", true}}}})}), valid,
         true, "unknown field `mosh`"},
        {"unknown variable key",
         file_of({server(
             "a", {{"ssh_options", {{"env_vars", {{{"name", "A"}, {"value", "1"}, {"x", 1}}}}}}})}),
         valid, true, "unknown field `x`"},
        {"array for a server", file_of({json::array({"a", "h", json::array({"ssh"})})}), valid,
         true, "invalid type"},
        {"array for the file", R"(["kelvantrim-servers",1,[]])", valid, true, "invalid type"},
        {"missing host", file_of({json{{"name", "a"}, {"protocols", {"ssh"}}}}), valid, true,
         "missing field `host`"},
        {"port out of range", file_of({server("a", {{"port", 70000}})}), valid, true,
         "expected u16"},
        {"port as text", file_of({server("a", {{"port", "22"}})}), valid, true, "invalid type"},
        {"unknown protocol", file_of({server("a", {{"protocols", {"ssh", "ftp"}}})}), valid, true,
         "unknown variant `ftp`"},
        {"version as text", R"({"format":"kelvantrim-servers","version":"1","servers":[]})", valid,
         true, "invalid type"},
        {"another format", R"({"format":"Kelvantrim-servers","version":1,"servers":[]})",
         "the file is not a Kelvantrim servers file"},
        {"a later version", R"({"format":"kelvantrim-servers","version":2,"servers":[]})",
         "the file is in version 2 of the format, which this version of Kelvantrim cannot read; "
         "update Kelvantrim"},
        {"2001 servers",
         R"({"format":"kelvantrim-servers","version":1,"servers":)" + many_servers + "}",
         "the file lists more than 2000 servers"},
        {"no protocol", file_of({server("a"), server("b", {{"protocols", json::array()}})}),
         "server 2: it lists no protocol"},
        {"nine bastions", file_of({server("a", {{"route", nine}})}),
         "server 1: its route has more than 8 bastions"},
        {"key file with a folder", file_of({server("a", {{"key_file", "keys/id"}})}),
         "server 1: its key file \"keys/id\" is not a file name"},
        {"key file with a colon", file_of({server("a", {{"key_file", "c:id"}})}),
         "server 1: its key file \"c:id\" is not a file name"},
        {"key file ..", file_of({server("a", {{"key_file", ".."}})}),
         "server 1: its key file \"..\" is not a file name"},
        {"not text", std::string("\xff\xfe\x00\xd8", 4), "the file is not valid UTF-16 text"},
        {"over 4 MiB", std::string(ii::k_max_input_bytes + 1, ' '),
         "the file is larger than the 4 MiB limit"},
    };
    for (const Case& c : cases) {
        auto got = read(c.text);
        ASSERT_FALSE(got) << c.label;
        if (c.prefix)
            EXPECT_TRUE(got.error().starts_with(c.message)) << c.label << ": " << got.error();
        else
            EXPECT_EQ(got.error(), c.message) << c.label;
        if (!c.inside.empty()) {
            EXPECT_NE(got.error().find(c.inside), std::string::npos)
                << c.label << ": " << got.error();
        }
    }
}

TEST_F(ExchangeReader, BuildsCandidatesAndResolvesRoutes) {
    using Check = std::function<void(const std::vector<ii::ImportCandidate>&)>;
    const std::string long_folder(ii::k_max_folder_bytes + 1, 'f');
    struct Case {
        std::string label;
        std::vector<json> servers;
        Check check;
    } cases[] = {
        {"bastion after the server",
         {server("s", {{"route", {"b"}}}), server("b")},
         [](const auto& c) {
             EXPECT_EQ(c[0].problem, "its bastion \"b\" is not listed before it in this file");
             EXPECT_TRUE(c[0].route.empty());
         }},
        {"two earlier servers of the name",
         {server("b"), server("b"), server("s", {{"route", {"b"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[2].problem, "more than one server before it in this file is called \"b\"");
         }},
        {"trimmed entries, a chain of two",
         {server("b1"), server("b2"), server("s", {{"route", {" b1 ", "b2\t"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[2].problem, std::nullopt);
             EXPECT_EQ(c[2].route, (std::vector<std::uint32_t>{0, 1}));
         }},
        {"the server itself is not before it",
         {server("s", {{"route", {"s"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].problem, "its bastion \"s\" is not listed before it in this file");
         }},
        {"an sftp-only bastion",
         {server("b", {{"protocols", {"sftp"}}}), server("b2"),
          server("s", {{"route", {"b2", "b"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[2].problem, "its bastion \"b\" is not an SSH server");
             EXPECT_EQ(c[2].route, (std::vector<std::uint32_t>{1}));
         }},
        {"rdp and vnc without ssh",
         {server("w", {{"protocols", {"vnc", "rdp"}}, {"port", 2222}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].protocol, "rdp");
             EXPECT_EQ(c[0].port, 3389);
             EXPECT_EQ(c[0].profile->protocols, (std::vector<std::string>{"rdp", "vnc"}));
             EXPECT_EQ(c[0].profile->port, 2222);
         }},
        {"telnet alone",
         {server("t", {{"protocols", {"telnet"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].protocol, "telnet");
             EXPECT_EQ(c[0].port, 23);
             ASSERT_TRUE(c[0].profile->console_options);
             EXPECT_EQ(c[0].profile->console_options->telnet_port, std::nullopt);
         }},
        {"vnc with its port, telnet with its port",
         {server("v",
                 {{"protocols", {"vnc", "telnet"}}, {"vnc_port", 5901}, {"telnet_port", 2323}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].protocol, "vnc");
             EXPECT_EQ(c[0].port, 5901);
             EXPECT_EQ(c[0].profile->vnc_port, 5901);
             EXPECT_EQ(c[0].profile->console_options->telnet_port, 2323);
         }},
        {"ports of protocols not listed",
         {server("s", {{"rdp_port", 3390}, {"vnc_port", 5901}, {"telnet_port", 24}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].profile->rdp_port, std::nullopt);
             EXPECT_EQ(c[0].profile->vnc_port, std::nullopt);
             EXPECT_EQ(c[0].profile->console_options, std::nullopt);
         }},
        {"protocols repeated and out of order",
         {server("s", {{"protocols", {"vnc", "ssh", "ssh"}}, {"port", 2200}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].profile->protocols, (std::vector<std::string>{"ssh", "vnc"}));
             EXPECT_EQ(c[0].protocol, "ssh");
             EXPECT_EQ(c[0].port, 2200);
         }},
        {"key file present, missing, a folder",
         {server("a", {{"key_file", "id_ed25519"}}), server("b", {{"key_file", "id_rsa"}}),
          server("c", {{"key_file", "a_folder"}})},
         [this](const auto& c) {
             EXPECT_EQ(c[0].private_key_path, (ssh_dir() / "id_ed25519").string());
             EXPECT_EQ(c[0].notes, "Imported from a Kelvantrim servers file.");
             EXPECT_EQ(c[1].private_key_path, std::nullopt);
             EXPECT_EQ(c[1].notes,
                       "Imported from a Kelvantrim servers file. It used the key file id_rsa, "
                       "which is not in ~/.ssh on this computer: choose its key in the server's "
                       "settings.");
             EXPECT_EQ(c[2].private_key_path, std::nullopt);
         }},
        {"options, texts trimmed, tags as listed",
         {server("  s  ", {{"username", " root "},
                           {"environment", "  "},
                           {"tags", {"web", "Web", "web"}},
                           {"group", " a/b "},
                           {"ssh_options",
                            {{"keepalive_secs", 30},
                             {"compression", true},
                             {"legacy_algorithms", true},
                             {"env_vars", {{{"name", "LANG"}, {"value", "C"}}}}}}})},
         [](const auto& c) {
             EXPECT_EQ(c[0].name, "s");
             EXPECT_EQ(c[0].username, "root");
             EXPECT_EQ(c[0].environment, std::nullopt);
             EXPECT_EQ(c[0].group_name, "a/b");
             EXPECT_EQ(c[0].tags, (std::vector<std::string>{"web"}));
             const auto& o = c[0].profile->ssh_options;
             EXPECT_EQ(o.keepalive_secs, 30u);
             EXPECT_TRUE(o.compression);
             EXPECT_TRUE(o.legacy_algorithms);
             EXPECT_FALSE(o.forward_agent);
             ASSERT_EQ(o.env_vars.size(), 1u);
             EXPECT_EQ(o.env_vars[0].name, "LANG");
             EXPECT_EQ(c[0].problem, std::nullopt);
         }},
        {"a folder problem comes before a route problem",
         {server("s", {{"group", long_folder}, {"route", {"nowhere"}}})},
         [](const auto& c) { EXPECT_EQ(c[0].problem, "its folder path is longer than 8 KiB"); }},
        {"a host that is an option",
         {server("s", {{"host", "-oProxyCommand=x"}})},
         [](const auto& c) { EXPECT_EQ(c[0].problem, "host must not start with '-'"); }},
        {"a bastion's problem reaches its servers",
         {server("b", {{"host", "-x"}}), server("s", {{"route", {"b"}}})},
         [](const auto& c) {
             EXPECT_EQ(c[1].problem,
                       "its bastion -x cannot be imported: host must not start with '-'");
         }},
        {"no servers", {}, [](const auto& c) { EXPECT_TRUE(c.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = read(file_of(c.servers));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->format, ii::InventoryFormat::klvservers);
        ASSERT_EQ(got->candidates.size(), c.servers.size());
        c.check(got->candidates);
    }
}

TEST_F(ExchangeReader, ReadsTwoThousandServersAndNoSshFolder) {
    std::vector<json> servers;
    for (int i = 0; i < 2000; ++i)
        servers.push_back(server("s" + std::to_string(i), {{"key_file", "id_ed25519"}}));
    auto got = kv::read(file_of(servers), std::nullopt);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->candidates.size(), 2000u);
    EXPECT_EQ(got->candidates[1999].private_key_path, std::nullopt);
    EXPECT_NE(got->candidates[1999].notes.find("It used the key file id_ed25519"),
              std::string::npos);
}

TEST(ExchangeFileName, BareNamesOnly) {
    struct Case {
        std::string text;
        bool bare;
    } cases[] = {
        {"id_ed25519", true},
        {"my key.pem", true},
        {"ключ", true},
        {std::string(255, 'k'), true},
        {std::string(256, 'k'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a\\b", false},
        {"c:id", false},
        {"tab\tname", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        {"c1\u0085x", false},
        {"nbsp\u00a0x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::is_file_name(c.text), c.bare) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace klv::test
