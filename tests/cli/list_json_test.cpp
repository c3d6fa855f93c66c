// The lean listing behind `kelvantrim list` against the full profiles it replaced: on a real
// database file full of awkward rows, the summaries must carry exactly the values and the order of
// database::list_servers and fail as it does on the columns they read, and the JSON writer must
// give byte for byte what nlohmann's dump gave for the same entries.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <random>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cli/list_json.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

using nlohmann::json;

std::string library_dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The entry the listing was built from before: one object per models::Server.
json old_entry(const models::Server& server) {
    json entry = json::object();
    entry["environment"] = server.environment;
    entry["group"] = server.group_name ? json(*server.group_name) : json();
    entry["host"] = server.host;
    entry["id"] = server.id;
    entry["name"] = server.name;
    entry["port"] = server.port;
    entry["protocols"] = server.protocols;
    entry["tags"] = server.tags;
    entry["username"] = server.username;
    return entry;
}

std::string old_listing(const std::vector<models::Server>& servers) {
    json array = json::array();
    for (const auto& s : servers)
        array.push_back(old_entry(s));
    return library_dump(array) + "\n";
}

std::string listing(database::Connection& c) {
    auto read = cli::JsonListing::read(c);
    EXPECT_TRUE(read) << read.error().display();
    if (!read) return "";
    std::string out;
    read->write([&](std::string_view piece) { out.append(piece); });
    return out;
}

// A summary as values, to compare with the fields of a models::Server.
struct Summary {
    std::string id, name, host;
    std::uint16_t port;
    std::string username;
    std::vector<std::string> protocols, tags;
    std::optional<std::string> group_name;
    std::string environment;

    bool operator==(const Summary&) const = default;
};

Summary of(const models::Server& s) {
    return {s.id,        s.name, s.host,       s.port,       s.username,
            s.protocols, s.tags, s.group_name, s.environment};
}

std::vector<Summary> values(const database::ServerSummaries& summaries) {
    std::vector<Summary> out;
    for (const auto& s : summaries)
        out.push_back({std::string(s.id), std::string(s.name), std::string(s.host), s.port,
                       std::string(s.username),
                       std::vector<std::string>(s.protocols.begin(), s.protocols.end()),
                       std::vector<std::string>(s.tags.begin(), s.tags.end()),
                       s.group_name ? std::optional<std::string>(*s.group_name) : std::nullopt,
                       std::string(s.environment)});
    return out;
}

std::string escaped(std::string_view text) {
    std::string out;
    cli::append_json_string(out, text);
    return out;
}

TEST(JsonString, WritesWhatTheJsonLibraryWrites) {
    const std::string cases[] = {
        "",
        "plain ascii 0123 ~",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\b\t\n\f\r",
        "\x01\x07\x0b\x0e\x1b[31m\x1f",
        "\x7f del stays",
        "C1 \xc2\x80 \xc2\x85 \xc2\x9f stay",
        "\xc3\xbcn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80 \xef\xbf\xbd \xe2\x80\xa8",
        "lone continuation \x80 and \xbf\xbf",
        "bad leads \xc0\xaf \xc1\xbf \xf5\x80\x80\x80 \xff\xfe",
        "overlong \xe0\x80\xaf \xf0\x80\x80\xaf",
        "surrogate \xed\xa0\x80 \xed\xbf\xbf and max \xf4\x8f\xbf\xbf beyond \xf4\x90\x80\x80",
        "truncated \xe2\x82 then text",
        "truncated \xf0\x9f\x9a",
        "\xe2",
        "\xf0\x9f",
        "mixed \xe2\x82\x22\x5c\n\xc3",
    };
    for (const auto& text : cases)
        EXPECT_EQ(escaped(text), library_dump(json(text)))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);

    // Short strings of bytes drawn mostly from the places where the rules change.
    const unsigned char pool[] = {0x00, 0x08, 0x09, 0x0a, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80,
                                  0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                  0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xfe, 0xff};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> length(0, 10), pick(0, sizeof pool - 1);
    std::uniform_int_distribution<int> any_byte(0, 255), coin(0, 3);
    for (int n = 0; n < 50000; ++n) {
        std::string text;
        for (std::size_t k = length(random); k > 0; --k)
            text.push_back(
                static_cast<char>(coin(random) == 0 ? any_byte(random) : pool[pick(random)]));
        ASSERT_EQ(escaped(text), library_dump(json(text)))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

// A migrated database in a private home folder, the way the desktop application leaves it.
class LeanListing : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = database::open(data_dir());
        ASSERT_TRUE(c) << c.error().display();
        db_ = std::move(*c);
    }

    std::filesystem::path data_dir() const { return home_ / ".local/share/app.kelvantrim.desktop"; }

    void exec(const std::string& sql) {
        auto st = db_.exec(sql);
        ASSERT_TRUE(st) << sql << ": " << st.error().display();
    }

    std::string save(std::string name, std::optional<std::string> group,
                     std::vector<std::string> tags = {}, std::string host = "h.example",
                     std::uint16_t port = 22, std::string user = "ops") {
        models::ServerInput in;
        in.name = std::move(name);
        in.host = std::move(host);
        in.port = port;
        in.username = std::move(user);
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.group_name = std::move(group);
        in.tags = std::move(tags);
        auto id = database::upsert_server(db_, in);
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : "";
    }

    // Rows that the application writes, and rows that other builds, imports or damage leave.
    void fill_awkward_rows() {
        save("web", std::nullopt);
        save("Web", std::nullopt);
        save("WEB", "prod");
        save("web", "prod", {"b", "a"});
        save("web", "Prod");
        save("web", "");
        save("say \"hi\" \\ back\\slash", "q\"uote\\d", {"t\"ag", "back\\slash"}, "h\"ost\\", 2222,
             "u\"ser\\");
        save("tab\there nl\nx cr\r ff\f bs\b", "ctl\x01", {"\x1b[31m", "\x7f"});
        save("esc \x1b[31mred\x1b[0m bell \x07 \x1f", std::nullopt, {}, "h\x0b", 65535, "u\x1b");
        save("C1 \xc2\x85 \xc2\x9b", "\xc2\x9b group");
        save("Ünïcødé", "ä", {"ünï", "ok"});
        save("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x9a\x80 a\xcc\x81 \xef\xbf\xbd",
             "\xc3\x84", {}, "h", 0);
        save("line\xe2\x80\xa8sep", std::nullopt);
        // Long enough that the writer hands on pieces in the middle of the listing.
        save(std::string(70000, 'n') + "\x01 long", "long", {std::string(5000, 't')});
        save("long \xff" + std::string(70000, 'm'), "long");
        save("", std::nullopt);
        save("[", "a");
        save("_x", "a");
        save("ab", "a");
        save("Ab", "a");
        save("AB", "a");
        save("a b", "a");

        // Text that is not valid UTF-8 and text with a NUL inside, as only raw writes leave it.
        const char* raw_names[] = {"X'66FF80C0AF'", "X'E282'",     "X'EDA080'",
                                   "X'F4908080'",   "X'F09F9A78'", "X'610062'"};
        for (const char* bytes : raw_names) {
            const std::string id = save("raw", "raw");
            exec(
                fmt::format("UPDATE servers SET name = CAST({} AS TEXT), host = CAST({} AS TEXT) "
                            "WHERE id = '{}'",
                            bytes, bytes, id));
        }
        const std::string odd_group = save("odd group", "x");
        exec(
            "UPDATE servers SET group_name = CAST(X'C3' AS TEXT), username = CAST(X'FF' AS TEXT), "
            "environment = CAST(X'0A61FE' AS TEXT) WHERE id = '" +
            odd_group + "'");

        // Lists the general reader takes, lists it refuses, and lists that only the general
        // reader understands.
        const char* lists[] = {"''",
                               "'not json'",
                               "'{\"a\":1}'",
                               "'[1,2]'",
                               "'[\"a\",'",
                               "'[]'",
                               "'[ \"spaced\" , \"b\" ]'",
                               "'[\"a\\\"b\",\"\\u00e9\",\"\\n\"]'",
                               "'[\"\xc3\xbcn\xc3\xaf\"]'",
                               "CAST(X'5B22FF225D' AS TEXT)",
                               "'[\"a\",1]'",
                               "'[\"dup\",\"dup\"]'"};
        int n = 0;
        for (const char* list : lists) {
            const std::string id =
                save(fmt::format("lists-{:02}", n), fmt::format("lists-{}", n % 3));
            exec(fmt::format(
                "UPDATE servers SET tags_json = {0}, protocols_json = {0} WHERE id = '{1}'", list,
                id));
            ++n;
        }
        const std::string odd_id = save("odd id", std::nullopt);
        exec("UPDATE servers SET id = 'id \"with\" \\ and \x01' WHERE id = '" + odd_id + "'");

        // Many groups, and names that the ASCII-folding order has to place.
        const char* names[] = {"zulu", "Zulu", "alpha", "ALPHA", "Bravo", "bravo", "b", "B", "0"};
        for (int g = 0; g < 40; ++g)
            for (int k = 0; k < 3; ++k) {
                const char* name = names[(g * 7 + k * 5) % std::size(names)];
                save(name,
                     g % 9 == 0 ? std::nullopt : std::optional(fmt::format("g-{:02}", g % 25)),
                     {fmt::format("t{}", k)});
            }
    }

    test::TempDir home_;
    database::Connection db_;
};

TEST_F(LeanListing, GivesTheValuesOrderAndTextOfTheFullProfiles) {
    fill_awkward_rows();
    auto full = database::list_servers(db_);
    ASSERT_TRUE(full) << full.error().display();
    auto lean = database::list_server_summaries(db_);
    ASSERT_TRUE(lean) << lean.error().display();
    ASSERT_GT(full->size(), 150u);
    const auto got = values(*lean);
    ASSERT_EQ(got.size(), full->size());
    for (std::size_t i = 0; i < full->size(); ++i)
        ASSERT_EQ(got[i], of((*full)[i]))
            << "row " << i << ": "
            << json((*full)[i].name).dump(-1, ' ', true, json::error_handler_t::replace);
    EXPECT_EQ(listing(db_), old_listing(*full));

    // And the executable prints exactly that text.
    db_.close();
    test::ProcessOptions o;
    o.env = {{"HOME", home_.path().string()},
             {"XDG_DATA_HOME", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}};
    auto r = test::run_process({KLV_EXE, "list", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, old_listing(*full));

    // The table holds every server in the same order, also past the first pieces it is written in,
    // with the stored text's control characters shown.
    auto table = test::run_process({KLV_EXE, "list"}, o);
    EXPECT_EQ(table.exit_code, 0) << table.err;
    ASSERT_GT(table.out.size(), 140000u);
    std::size_t at = 0;
    for (const auto& s : *full) {
        const std::string name = utf8::with_visible_controls(s.name);
        at = table.out.find(name, at);
        ASSERT_NE(at, std::string::npos)
            << json(s.name).dump(-1, ' ', true, json::error_handler_t::replace);
        const std::string rest = fmt::format(" {}@{}:{}\n", utf8::with_visible_controls(s.username),
                                             utf8::with_visible_controls(s.host), s.port);
        at = table.out.find(rest, at + name.size());
        ASSERT_NE(at, std::string::npos) << rest;
        at += rest.size();
    }
    EXPECT_EQ(at, table.out.size());
}

TEST_F(LeanListing, FailsLikeTheFullProfilesOnTheColumnsItReads) {
    // A shown column of the wrong type or out of range fails both with the same error.
    const char* damage[] = {
        "id = X'4142'",
        "name = X'4142'",
        "host = X'00'",
        "port = 70000",
        "port = -1",
        "port = 'twenty-two'",
        "port = 22.5",
        "username = X'00'",
        "environment = X'00'",
        "group_name = X'67'",
        "protocols_json = X'5B5D'",
        "tags_json = X'5B5D'",
        // The FTP port names where an FTP-only server is, so the listing reads it too.
        "ftp_port = 'x'",
        // Two at once: the one that the full profile checks first names the error.
        "host = X'00', port = 70000",
        "environment = X'00', protocols_json = X'5B5D'",
        "group_name = X'00', tags_json = X'5B5D'",
    };
    for (const char* set : damage) {
        SCOPED_TRACE(set);
        exec("DELETE FROM servers");
        save("good", "g");
        const std::string bad = save("bad", "g");
        save("after", std::nullopt);
        exec(fmt::format("UPDATE servers SET {} WHERE id = '{}'", set, bad));
        auto full = database::list_servers(db_);
        auto lean = database::list_server_summaries(db_);
        auto json = cli::JsonListing::read(db_);
        ASSERT_FALSE(full);
        ASSERT_FALSE(lean);
        ASSERT_FALSE(json);
        EXPECT_EQ(lean.error().display(), full.error().display());
        EXPECT_EQ(json.error().display(), full.error().display());
    }
}

TEST_F(LeanListing, ColumnsItDoesNotShowCannotFailIt) {
    fill_awkward_rows();
    auto before = database::list_server_summaries(db_);
    ASSERT_TRUE(before) << before.error().display();
    const std::string json_before = listing(db_);
    const std::string id((*before)[before->size() / 2].id);
    const char* damage[] = {
        "rdp_port = 65536",
        "vnc_port = -1",
        "auth_type = X'00'",
        "private_key_path = X'00'",
        "notes = X'4142'",
        "created_at = X'00'",
        "anydesk_id = X'00'",
        "ssh_options_json = X'7B7D'",
        "monitoring_links_json = X'7B7D'",
    };
    for (const char* set : damage)
        exec(fmt::format("UPDATE servers SET {} WHERE id = '{}'", set, id));
    exec("ALTER TABLE servers DROP COLUMN appearance_json");
    ASSERT_FALSE(database::list_servers(db_));
    auto after = database::list_server_summaries(db_);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(values(*after), values(*before));
    EXPECT_EQ(listing(db_), json_before);
}

}  // namespace
}  // namespace klv
