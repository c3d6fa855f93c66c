// The item plaintexts: the closed envelope with its refusals in order, the eight data records
// with their defaults and refusals, the key reference form, and the writer, whose every byte is
// compared with an independent writer in Python (oracle.py).

#include "sync/items/item_plaintext.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace klv::test {
namespace {

using sync_items::ItemPlaintext;
using sync_items::KeyRef;
using sync_store::ItemKind;

TEST(ItemPlaintext, EnvelopeRefusalsComeInOrder) {
    struct Case {
        const char* text;
        const char* error;  // the outer message, or nullptr when it reads
        std::optional<ItemKind> kind = std::nullopt;
        bool tombstone = false;
    };
    const std::vector<Case> cases = {
        {R"({"type":"runbook","v":2,"data":{"name":"x","content_yaml":""}})", nullptr,
         ItemKind::Runbook},
        {R"({"type":"server","v":2,"data":{}})", "unsupported item format 2"},
        {R"({"type":"server","v":0,"data":{}})", "unsupported item format 0"},
        {R"({"type":"server","v":3,"data":{}})", "unsupported item format 3"},
        {R"({"type":"printer","v":7,"data":{}})", "unsupported item format 7"},
        {R"({"type":"printer","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"Server","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"snippet","v":1,"data":null,"deleted":true})", nullptr, ItemKind::Snippet,
         true},
        {R"({"type":"snippet","v":1,"data":null})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{},"deleted":true})",
         "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{"label":"a","command":"c"},"deleted":false})", nullptr,
         ItemKind::Snippet},
        {R"({"type":"runbook","v":1,"deleted":true})", nullptr, ItemKind::Runbook, true},
        {R"({"type":"snippet","v":1,"data":{},"deleted":null})", "item is not valid JSON"},
        {R"({"type":"server","v":256,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":-1,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":1.0,"data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":"1","data":{}})", "item is not valid JSON"},
        {R"({"type":"server","v":1,"data":{},"id":"x"})", "item is not valid JSON"},
        {R"({"type":"server","v":1,"v":1,"data":{}})", "item is not valid JSON"},
        {R"({"type":"snippet","v":1,"data":{"label":"a","label":"b","command":"c"}})", nullptr,
         ItemKind::Snippet},
        {R"(["snippet",1,null,true])", "item is not valid JSON"},
        {R"({"type":"server","v":1,"data":{}} x)", "item is not valid JSON"},
        {" {\"v\":1,\"deleted\":true,\"type\":\"server\"}\n", nullptr, ItemKind::Server, true},
        {R"({"v":1,"data":{}})", "item is not valid JSON"},
        {"[", "item is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto item = ItemPlaintext::from_json(c.text);
        if (!c.error) {
            ASSERT_TRUE(item) << c.text << ": " << item.error().display();
            EXPECT_EQ(item->kind, c.kind) << c.text;
            EXPECT_EQ(item->tombstone(), c.tombstone) << c.text;
        } else {
            ASSERT_FALSE(item) << c.text;
            EXPECT_EQ(item.error().message(), c.error) << c.text;
            if (std::string_view(c.error) == "item is not valid JSON") {
                EXPECT_GE(item.error().chain().size(), 2u) << c.text;  // the reader's cause
            }
        }
    }
}

TEST(ItemPlaintext, SshKeyRecord) {
    auto key = ItemPlaintext::from_json(
        R"({"type":"ssh_key","v":1,"data":{"label":"id_ed25519","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n","public_key":null,"later":{"x":[1]}}})");
    ASSERT_TRUE(key) << key.error().display();
    ASSERT_NE(key->ssh_key(), nullptr);
    EXPECT_EQ(*key->ssh_key(),
              (sync_items::SshKeyData{"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n",
                                      std::nullopt}));
    auto missing = ItemPlaintext::from_json(R"({"type":"ssh_key","v":1,"data":{"label":"k"}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `private_key`");
    auto wrong = ItemPlaintext::from_json(
        R"({"type":"ssh_key","v":1,"data":{"label":"k","private_key":1}})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("invalid type"), std::string::npos);
}

TEST(ItemPlaintext, KeyReferences) {
    using J = nlohmann::json;
    struct Case {
        J value;
        std::optional<KeyRef> expected;
    };
    const std::vector<Case> cases = {
        {J::parse(R"({"ssh_key":"i1"})"), KeyRef{KeyRef::Form::SshKey, "i1"}},
        {J::parse(R"({"path":"/home/u/.ssh/id"})"), KeyRef{KeyRef::Form::Path, "/home/u/.ssh/id"}},
        {J::parse(R"({"ssh_key":"i1","path":"/p"})"), std::nullopt},
        {J::parse(R"("ssh_key")"), std::nullopt},
        {J::parse(R"({})"), std::nullopt},
        {J::parse(R"({"file":"/p"})"), std::nullopt},
        {J::parse(R"({"path":1})"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto ref = KeyRef::from_json(c.value);
        EXPECT_EQ(ref.has_value(), c.expected.has_value()) << c.value.dump();
        if (ref && c.expected) {
            EXPECT_EQ(*ref, *c.expected);
            EXPECT_EQ(KeyRef::from_json(J::parse(ref->to_json())).value(), *ref);
        }
    }
    EXPECT_NE(KeyRef::from_json(J::parse(R"({"file":"/p"})"))
                  .error()
                  .message()
                  .find("`ssh_key` or `path`"),
              std::string::npos);
}

TEST(ItemPlaintext, RepeatedDataMemberKeepsItsLastValue) {
    auto item = ItemPlaintext::from_json(
        R"({"type":"snippet","v":1,"data":{"label":"a","label":"b","command":"c"}})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->get<sync_items::SnippetData>()->label, "b");
}

// Each record's edge cases: (type, data, the refusal's message part or nullptr when it reads).
TEST(ItemPlaintext, RecordDefaultsAndRefusals) {
    const std::string server_base =
        R"("name":"n","host":"h","username":"u","auth_type":"password")";
    struct Case {
        std::string type;
        std::string data;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"server", "{" + server_base + R"(,"port":22,"environment":"prod"})", nullptr},
        {"server", "{" + server_base + R"(,"port":22,"environment":"","tags":null})",
         "invalid type: null, expected a sequence"},
        {"server", "{" + server_base + R"(,"port":70000,"environment":""})",
         "invalid value: integer `70000`, expected u16"},
        {"server", "{" + server_base + R"(,"port":-1,"environment":""})", "expected u16"},
        {"server", "{" + server_base + R"(,"port":22.5,"environment":""})", "expected u16"},
        {"server", "{" + server_base + R"(,"port":"22","environment":""})", "expected u16"},
        {"server", "{" + server_base + R"(,"port":0,"environment":""})", nullptr},
        {"server", "{" + server_base + R"(,"port":22})", "missing field `environment`"},
        {"server", "{" + server_base + R"(,"port":22,"environment":"","options_rev":256})",
         "expected u8"},
        {"server", "{" + server_base + R"(,"port":22,"environment":"","options_rev":null})",
         "invalid type: null"},
        {"server", "{" + server_base + R"(,"port":22,"environment":"","identity":[null]})",
         "struct IdentityLink"},
        {"server", "{" + server_base + R"(,"port":22,"environment":"","appearance":7})",
         "struct ServerAppearance"},
        {"server", "[]", "struct ServerData"},
        {"jump_host", R"({"server":"s","host":"h","port":22,"username":"u","key":null})",
         "a key reference"},
        {"jump_host", R"({"server":"s","host":"h","port":22,"username":"u"})",
         "missing field `key`"},
        {"jump_host", R"({"server":"s","host":"h","port":22,"username":"u","key":"ssh_key"})",
         "a key reference"},
        {"jump_host",
         R"({"server":"s","host":"h","port":22,"username":"u","key":{"ssh_key":"a","path":"b"}})",
         "exactly one of"},
        {"jump_host", R"({"server":"s","host":"h","port":22,"username":"u","key":{"file":"b"}})",
         "unknown variant `file`, expected `ssh_key` or `path`"},
        {"identity", R"({"name":"n","username":"u","auth_type":"key","key":null})", nullptr},
        {"identity", R"({"name":"n","username":"u","auth_type":"key","key":{"path":7}})",
         "a string"},
        {"credential", R"({"server":"s"})", "missing field `password`"},
        {"server_route", R"({"server":"s","hops":["a",1]})", "a string"},
        {"runbook", R"({"name":"r","content_yaml":"y","versions":[{"author":"a"}]})",
         "missing field `number`"},
        {"runbook", R"({"name":"r","content_yaml":"y","versions":[{"number":1.0}]})",
         "expected u32"},
        {"runbook", R"({"name":"r","content_yaml":"y","versions":{}})", "expected a sequence"},
        {"runbook", R"({"name":"r","content_yaml":"y","versions":[[1]]})",
         "struct RunbookVersionData"},
        {"snippet", R"({"label":"l","command":"c","tags":[],"later":{"deep":[{"x":1}]}})", nullptr},
        {"ssh_key", R"({"label":"l"})", "missing field `private_key`"},
    };
    for (const auto& c : cases) {
        const std::string text = fmt::format(R"({{"type":"{}","v":1,"data":{}}})", c.type, c.data);
        auto item = ItemPlaintext::from_json(text);
        if (!c.refusal) {
            EXPECT_TRUE(item) << text << ": " << item.error().display();
        } else {
            ASSERT_FALSE(item) << text;
            EXPECT_NE(item.error().message().find(c.refusal), std::string::npos)
                << text << ": " << item.error().message();
        }
    }
}

TEST(ItemPlaintext, AbsentMembersTakeTheirDefaults) {
    auto read = [](const std::string& type, const std::string& data) {
        auto item =
            ItemPlaintext::from_json(fmt::format(R"({{"type":"{}","v":1,"data":{}}})", type, data));
        EXPECT_TRUE(item) << data;
        return item ? *item->data : sync_items::ItemData{};
    };
    const std::string base =
        R"("name":"n","host":"h","port":22,"username":"u","auth_type":"a","environment":"e")";
    auto bare = std::get<sync_items::ServerData>(read("server", "{" + base + "}"));
    EXPECT_TRUE(bare.protocols.empty());
    EXPECT_TRUE(bare.tags.empty());
    EXPECT_EQ(bare.options_rev, 0);
    EXPECT_FALSE(bare.identity);
    EXPECT_EQ(std::get<sync_items::ServerData>(read("server", "{" + base + R"(,"identity":null})")),
              bare);
    auto empty_link =
        std::get<sync_items::ServerData>(read("server", "{" + base + R"(,"identity":{}})"));
    EXPECT_EQ(empty_link.identity, sync_items::IdentityLink{});
    auto linked = std::get<sync_items::ServerData>(
        read("server", "{" + base + R"(,"identity":{"item":"i-1","later":1}})"));
    EXPECT_EQ(linked.identity->item, "i-1");

    auto runbook =
        std::get<sync_items::RunbookData>(read("runbook", R"({"name":"r","content_yaml":"y"})"));
    EXPECT_EQ(runbook.description, "");
    EXPECT_EQ(std::get<sync_items::RunbookData>(
                  read("runbook", R"({"name":"r","content_yaml":"y","versions":[]})")),
              runbook);
    auto identity = std::get<sync_items::IdentityData>(
        read("identity", R"({"name":"n","username":"u","auth_type":"key","key":null})"));
    EXPECT_FALSE(identity.key);
}

std::string oracle(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", KLV_SYNC_ITEMS_ORACLE};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.stdin_data = input;
    auto r = run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string written(const ItemPlaintext& item, std::uint8_t v) {
    vault_crypto::SecretString out;
    sync_items::write_plaintext(item, v, out);
    return std::string(out.data(), out.size());
}

// One fixture per kind (keys deliberately out of order, hard characters in the strings), read,
// written and compared byte for byte with the oracle, then read back equal.
TEST(ItemPlaintext, WrittenBytesEqualTheOracle) {
    const std::string hard = "q\\\"b\\\\s\\u0001\\u001f\\u007f/\\u2028\\ud83d\\ude00é\\n\\t";
    const std::vector<std::string> fixtures = {
        R"({"v":1,"type":"ssh_key","data":{"private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nAA\n","label":"id_ed25519"}})",
        R"({"type":"ssh_key","v":1,"data":{"label":"k","private_key":"p","public_key":"ssh-ed25519 AAAA c"}})",
        R"({"type":"identity","v":1,"data":{"password":")" + hard +
            R"(","auth_type":"password","username":"u","name":"n"}})",
        R"({"type":"identity","v":1,"data":{"name":"n","username":"u","auth_type":"key","key":{"ssh_key":"0a"}}})",
        R"({"type":"server","v":1,"data":{"environment":"","auth_type":"key","username":"ops","port":0,"host":"h","name":")" +
            hard + R"("}})",
        R"({"type":"server","v":1,"data":{"options_rev":5,"identity":{"item":"i-1"},"monitoring_links":{"grafana":"https://g/x"},"appearance":{"icon":"db","color":"red"},"console_options":{"telnet_port":2323,"serial":null},"ssh_options":{"forward_agent":true,"keepalive_secs":30,"startup_command":null,"certificate_path":null,"identity_agent":null,"forward_x11":null},"notes":")" +
            hard +
            R"(","environment":"prod","group_name":"a/b","tags":["x","y"],"key":{"path":"/k"},"auth_type":"key","protocols":["ssh","sftp"],"username":"u","anydesk_id":"123","vnc_port":5900,"rdp_port":3389,"ftp_port":21,"port":65535,"host":"h","name":"n"}})",
        R"({"type":"server","v":1,"data":{"name":"n","host":"h","port":22,"username":"u","auth_type":"a","environment":"e","identity":{"item":null}}})",
        R"({"type":"credential","v":1,"data":{"password":")" + hard + R"(","server":"s"}})",
        R"({"type":"jump_host","v":1,"data":{"key":{"path":"/k"},"username":"u","port":2222,"host":"j","server":"s"}})",
        R"({"type":"server_route","v":1,"data":{"hops":["b1","b2"],"server":"s"}})",
        R"({"type":"server_route","v":1,"data":{"hops":[],"server":"s"}})",
        R"({"type":"snippet","v":1,"data":{"command":")" + hard + R"(","label":"l"}})",
        R"({"type":"runbook","v":1,"data":{"content_yaml":"steps: []\n","name":"r"}})",
        R"({"type":"runbook","v":2,"data":{"versions":[{"restored_from":1,"content_yaml":"a","plan_hash":"h","created_at":"c","author":"me","number":2},{"number":1}],"content_yaml":"y","description":"d","name":"r"}})",
        R"({"type":"server","v":1,"deleted":true})",
        R"({"type":"runbook","v":1,"deleted":true})",
    };
    std::string input;
    for (const auto& f : fixtures)
        input += f + "\n";
    std::istringstream expected(oracle({"items"}, input));
    for (const auto& f : fixtures) {
        std::string want;
        std::getline(expected, want);
        auto item = ItemPlaintext::from_json(f);
        ASSERT_TRUE(item) << f << ": " << item.error().display();
        const auto v = static_cast<std::uint8_t>(nlohmann::json::parse(f).at("v").get<int>());
        const std::string bytes = written(*item, v);
        EXPECT_EQ(bytes, want) << f;
        auto again = ItemPlaintext::from_json(bytes);
        ASSERT_TRUE(again) << bytes;
        EXPECT_EQ(again->kind, item->kind);
        EXPECT_EQ(again->data, item->data) << bytes;
    }
}

TEST(ItemPlaintext, TombstonesCarryVersionOne) {
    EXPECT_EQ(written(ItemPlaintext{ItemKind::Server, std::nullopt}, 1),
              R"({"type":"server","v":1,"deleted":true})");
    EXPECT_EQ(written(ItemPlaintext{ItemKind::Runbook, std::nullopt}, 2),
              R"({"type":"runbook","v":1,"deleted":true})");
}

TEST(ItemPlaintext, WriterReplacesWhatTheBufferHeld) {
    vault_crypto::SecretString out = "old text that is longer than the item";
    sync_items::write_plaintext(ItemPlaintext{ItemKind::Snippet, std::nullopt}, 1, out);
    EXPECT_EQ(std::string(out.data(), out.size()), R"({"type":"snippet","v":1,"deleted":true})");
}

}  // namespace
}  // namespace klv::test
