// servers_export: which servers a file carries and how (one table of profiles and requests), the
// layout as jq reads it, the refusals that write nothing, the writer that keeps the old file when
// it cannot finish, and the round trip of a file into a second workspace and out again.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inventory/commands/exchange_fixture.hpp"
#include "inventory/commands/import_commands.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

class Export : public ExchangeWorld {
  protected:
    std::filesystem::path target() const { return out_.path() / "servers.klvservers"; }
    // Every server of the request, written or refused: the reply and the file's servers.
    struct Written {
        Answer answer;
        json servers;
    };
    Written run(const std::vector<std::string>& ids) {
        std::filesystem::remove(target());
        Written w{export_to(ids, target()), json()};
        if (w.answer.ok) w.servers = jq_servers(target());
        return w;
    }
    json counts(int exported, int bastions, int managed, int unsupported) {
        return {{"exported", exported},
                {"bastions", bastions},
                {"managed", managed},
                {"unsupported", unsupported}};
    }
    // The written object of a plain test server with these members changed.
    static json object(const std::string& name, json changes = json::object()) {
        json o = {{"name", name},        {"host", "10.0.0.5"},   {"protocols", {"ssh"}},
                  {"port", 22},          {"username", "deploy"}, {"key_file", "id_ed25519"},
                  {"environment", "dev"}};
        for (auto& [k, v] : changes.items()) {
            if (v.is_null())
                o.erase(k);
            else
                o[k] = v;
        }
        return o;
    }
};

TEST_F(Export, CarriesWhatTheFormatCanAndCountsTheRest) {
    const std::string b = add("bastion");
    const std::string s = add("app", {}, {b});
    const std::string s2 = add("app2", {}, {b});
    const std::string plain = add("plain");
    const std::string ftp = add("ftp-only");
    const std::string anydesk = add("anydesk-only");
    const std::string serial = add("serial-only");
    const std::string ssh_ftp = add("ssh-and-ftp");
    exec("UPDATE servers SET protocols_json = '[\"ftp\"]', auth_type = 'password' WHERE id = '" +
         ftp + "'");
    exec(
        "UPDATE servers SET protocols_json = '[\"anydesk\"]', anydesk_id = '123456789' WHERE id "
        "= '" +
        anydesk + "'");
    exec("UPDATE servers SET protocols_json = '[\"serial\"]' WHERE id = '" + serial + "'");
    exec("UPDATE servers SET protocols_json = '[\"ssh\",\"ftp\"]', ftp_port = 2121 WHERE id = '" +
         ssh_ftp + "'");
    const std::string mb = add("managed-bastion");
    const std::string via_managed = add("via-managed", {}, {mb});
    exec("UPDATE servers SET org_grant_id = 'grant-1', org_id = 'org-1' WHERE id = '" + mb + "'");
    const std::string legacy = add("legacy");
    exec(
        "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, updated_at) "
        "VALUES ('" +
        legacy + "', 'jump.example', 22, 'j', '', '2026-01-01T00:00:00Z')");
    const std::string self = add("self-routed");
    exec(
        "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) VALUES ('" +
        self + "', 0, '" + self + "', '2026-01-01T00:00:00Z')");
    const std::string ports = add("ports", {{"protocols", {"ssh", "rdp", "vnc", "telnet"}},
                                            {"rdp_port", 3390},
                                            {"vnc_port", 5901},
                                            {"console_options", {{"telnet_port", 2323}}}});
    const std::string rdp_unused = add("rdp-unused", {{"rdp_port", 3390}, {"vnc_port", 5901}});
    const std::string win_key = add("win-key");
    const std::string slash_key = add("slash-key");
    const std::string dots_key = add("dots-key");
    exec("UPDATE servers SET private_key_path = 'C:\\keys\\id' WHERE id = '" + win_key + "'");
    exec("UPDATE servers SET private_key_path = '/keys/' WHERE id = '" + slash_key + "'");
    exec("UPDATE servers SET private_key_path = '/keys/..' WHERE id = '" + dots_key + "'");
    const std::string compressed =
        add("compressed", {{"ssh_options", {{"compression", true}, {"forward_agent", true}}}});
    const std::string options =
        add("options",
            {{"ssh_options",
              {{"keepalive_secs", 30},
               {"legacy_algorithms", true},
               {"startup_command", "uptime"},
               {"env_vars", {{{"name", "LANG"}, {"value", "C"}}, {{"name", "B"}, {"value", ""}}}}}},
             {"tags", {"web", "eu"}},
             {"group_name", "prod/web"},
             {"environment", "production"},
             {"notes", "private"}});
    const std::string secretive =
        add("db-hunter2secret",
            {{"tags", {"t-hunter2secret"}},
             {"ssh_options", {{"env_vars", {{{"name", "PW"}, {"value", "hunter2secret"}}}}}}});
    redaction::register_secret("hunter2secret");
    // Only another tool could have stored this name: its last byte is no UTF-8.
    const std::string not_utf8 = add("not-utf8");
    exec("UPDATE servers SET name = CAST(X'6261C3' AS TEXT) WHERE id = '" + not_utf8 + "'");

    const json none = json::object();
    struct Case {
        std::string label;
        std::vector<std::string> ids;
        json counts;                // the reply; null: refused as holding nothing exportable
        std::vector<json> servers;  // the file's servers in order
    } cases[] = {
        {"a server through its bastion",
         {s},
         counts(1, 1, 0, 0),
         {object("bastion"), object("app", {{"route", {"bastion"}}})}},
        {"the bastion requested too, after",
         {s, b},
         counts(2, 0, 0, 0),
         {object("bastion"), object("app", {{"route", {"bastion"}}})}},
        {"a shared bastion once",
         {s, s2},
         counts(2, 1, 0, 0),
         {object("bastion"), object("app", {{"route", {"bastion"}}}),
          object("app2", {{"route", {"bastion"}}})}},
        {"an id twice", {plain, plain}, counts(1, 0, 0, 0), {object("plain")}},
        {"FTP, AnyDesk and serial only",
         {ftp, anydesk, serial, plain},
         counts(1, 0, 0, 3),
         {object("plain")}},
        {"SSH and FTP", {ssh_ftp}, counts(1, 0, 0, 0), {object("ssh-and-ftp")}},
        {"a managed bastion", {via_managed, plain}, counts(1, 0, 1, 1), {object("plain")}},
        {"a legacy jump host", {legacy, plain}, counts(1, 0, 0, 1), {object("plain")}},
        {"a route that no longer validates", {self, plain}, counts(1, 0, 0, 1), {object("plain")}},
        {"ports of listed protocols",
         {ports},
         counts(1, 0, 0, 0),
         {object("ports", {{"protocols", {"ssh", "rdp", "vnc", "telnet"}},
                           {"rdp_port", 3390},
                           {"vnc_port", 5901},
                           {"telnet_port", 2323}})}},
        {"ports of protocols not listed", {rdp_unused}, counts(1, 0, 0, 0), {object("rdp-unused")}},
        {"key paths",
         {win_key, slash_key, dots_key},
         counts(3, 0, 0, 0),
         {object("win-key", {{"key_file", "id"}}), object("slash-key", {{"key_file", nullptr}}),
          object("dots-key", {{"key_file", nullptr}})}},
        {"compression alone of the four",
         {compressed},
         counts(1, 0, 0, 0),
         {object("compressed", {{"ssh_options", {{"compression", true}}}})}},
        {"the four options, tags, a folder",
         {options},
         counts(1, 0, 0, 0),
         {object("options",
                 {{"group", "prod/web"},
                  {"tags", {"web", "eu"}},
                  {"environment", "production"},
                  {"ssh_options",
                   {{"keepalive_secs", 30},
                    {"legacy_algorithms", true},
                    {"env_vars",
                     {{{"name", "LANG"}, {"value", "C"}}, {{"name", "B"}, {"value", ""}}}}}}})}},
        {"a registered secret",
         {secretive},
         counts(1, 0, 0, 0),
         {object("db-" + std::string(kMask),
                 {{"tags", {"t-" + std::string(kMask)}},
                  {"ssh_options", {{"env_vars", {{{"name", "PW"}, {"value", kMask}}}}}}})}},
        {"a name that is not UTF-8", {not_utf8}, counts(1, 0, 0, 0), {object("ba\uFFFD")}},
        {"nothing exportable", {ftp, via_managed}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto w = run(c.ids);
        if (c.counts.is_null()) {
            EXPECT_FALSE(w.answer.ok);
            EXPECT_EQ(w.answer.field(), "server_ids");
            EXPECT_EQ(w.answer.message(),
                      "none of these servers can be shared in a file: servers an organization "
                      "manages, and servers with only FTP, AnyDesk or serial access, stay out");
            EXPECT_FALSE(std::filesystem::exists(target()));
            continue;
        }
        ASSERT_TRUE(w.answer.ok) << w.answer.text;
        EXPECT_EQ(w.answer.value, c.counts);
        EXPECT_EQ(w.servers, json(c.servers)) << w.servers.dump(1);
    }
    // The refusal of the last request is audited.
    auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "server.export");
    EXPECT_EQ(rows.back().outcome, "failed");
}

TEST_F(Export, LayoutIsJqsOwnAndKeysKeepTheirOrder) {
    const std::string b = add("bastion");
    const std::string s = add("app",
                              {{"protocols", {"ssh", "rdp", "telnet"}},
                               {"rdp_port", 3390},
                               {"console_options", {{"telnet_port", 2323}}},
                               {"group_name", "g/ü"},
                               {"tags", {"a"}},
                               {"ssh_options",
                                {{"keepalive_secs", 10},
                                 {"compression", true},
                                 {"legacy_algorithms", true},
                                 {"env_vars", {{{"name", "N"}, {"value", "v é/x"}}}}}}},
                              {b});
    auto answer = export_to({s}, target());
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string bytes = slurp(target());
    auto pretty = run_process({program("jq"), "--indent", "2", ".", target().string()});
    ASSERT_EQ(pretty.exit_code, 0) << pretty.err;
    ASSERT_TRUE(pretty.out.ends_with("\n"));
    EXPECT_EQ(bytes, pretty.out.substr(0, pretty.out.size() - 1));
    EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF"));
    auto keys = run_process({program("jq"), "-c", ".servers[] | keys_unsorted", target().string()});
    EXPECT_EQ(
        keys.out,
        "[\"name\",\"host\",\"protocols\",\"port\",\"username\",\"key_file\",\"environment\"]\n"
        "[\"name\",\"host\",\"protocols\",\"port\",\"rdp_port\",\"telnet_port\",\"username\","
        "\"key_file\",\"group\",\"tags\",\"environment\",\"route\",\"ssh_options\"]\n");
    auto top = run_process({program("jq"), "-c",
                            "[keys_unsorted, .format, .version, "
                            "(.servers[1].ssh_options | keys_unsorted)]",
                            target().string()});
    EXPECT_EQ(top.out,
              "[[\"format\",\"version\",\"servers\"],\"kelvantrim-servers\",1,"
              "[\"keepalive_secs\",\"compression\",\"legacy_algorithms\",\"env_vars\"]]\n");
    // A document like any other: the umask decides its mode.
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Export, RefusalsWriteNothing) {
    const std::string plain = add("plain");
    const std::string ftp = add("ftp-only");
    exec("UPDATE servers SET protocols_json = '[\"ftp\"]', auth_type = 'password' WHERE id = '" +
         ftp + "'");
    const std::string gone = add("gone");
    ASSERT_TRUE(call("server_delete", {{"id", gone}}).ok);

    // 2000 servers, each behind a bastion of its own: 4000 in the file.
    std::vector<std::string> crowd;
    {
        auto c = state->db.lock();
        ASSERT_TRUE(c->exec("BEGIN"));
        for (int i = 0; i < 4000; ++i) {
            const std::string id = fmt::format("crowd-{:04}", i);
            ASSERT_TRUE(c->exec(
                "INSERT INTO servers (id, name, host, port, username, created_at, updated_at) "
                "VALUES ('" +
                id + "', 'n" + std::to_string(i) +
                "', '10.1.0.1', 22, 'u', "
                "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
            if (i % 2 == 1) {
                ASSERT_TRUE(
                    c->exec("INSERT INTO server_route_hops (server_id, position, hop_server_id, "
                            "updated_at) "
                            "VALUES ('" +
                            id + "', 0, '" + fmt::format("crowd-{:04}", i - 1) +
                            "', '2026-01-01T00:00:00Z')"));
                crowd.push_back(id);
            }
        }
        ASSERT_TRUE(c->exec("COMMIT"));
    }

    const std::string old_bytes = "the file exported before";
    const std::filesystem::path kept = out_.path() / "kept.klvservers";
    const std::string upper = (out_.path() / "UPPER.KLVSERVERS").string();
    std::vector<std::string> many(2001, plain);
    struct Case {
        std::string label;
        std::vector<std::string> ids;
        std::string path;
        std::string code;
        std::string field;
        std::string message;
    } cases[] = {
        {"no ids",
         {},
         (out_.path() / "x.json").string(),
         "validation.invalid_value",
         "server_ids",
         "a file holds 1 to 2000 servers"},
        {"2001 ids", many, (out_.path() / "x.json").string(), "validation.invalid_value",
         "server_ids", "a file holds 1 to 2000 servers"},
        {"another extension",
         {plain},
         (out_.path() / "x.json").string(),
         "validation.invalid_value",
         "path",
         "file must use one of these extensions: .klvservers"},
        {"nothing exportable",
         {ftp},
         kept.string(),
         "validation.invalid_value",
         "server_ids",
         "none of these servers can be shared in a file: servers an organization manages, and "
         "servers with only FTP, AnyDesk or serial access, stay out"},
        {"more than a file holds", crowd, kept.string(), "validation.invalid_value", "server_ids",
         "with their bastions these are more than the 2000 servers a file holds"},
        {"a deleted server",
         {plain, gone},
         kept.string(),
         "internal.unexpected",
         "",
         "An unexpected internal error occurred."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        spill(kept, old_bytes);
        auto answer = call("servers_export", {{"serverIds", c.ids}, {"path", c.path}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.code(), c.code);
        EXPECT_EQ(answer.field(), c.field);
        EXPECT_EQ(answer.message(), c.message);
        EXPECT_EQ(slurp(kept), old_bytes);
        EXPECT_FALSE(std::filesystem::exists(out_.path() / "x.json"));
    }
    // The extension in capitals is still the exchange file's.
    auto upper_case = call("servers_export", {{"serverIds", {plain}}, {"path", upper}});
    EXPECT_TRUE(upper_case.ok) << upper_case.text;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out_.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);  // kept and UPPER, no temporary file left

    // An organisation that denies workspace exports.
    policy({{"data.workspace_export", false}});
    auto denied = call("servers_export", {{"serverIds", {plain}}, {"path", kept.string()}});
    EXPECT_EQ(denied.code(), "policy.denied");
    EXPECT_EQ(denied.value["context"]["policy"], "data.workspace_export");
    EXPECT_EQ(slurp(kept), old_bytes);
    auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "server.export");
    EXPECT_EQ(rows.back().outcome, "denied");
}

TEST_F(Export, AWriterThatCannotFinishKeepsTheOldFile) {
    const std::filesystem::path file = out_.path() / "servers.klvservers";
    const std::string old_bytes = "old";
    spill(file, old_bytes);
    const std::string fresh(64 * 1024, 'x');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file size limit stops the write halfway; without the signal the write reports it.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = commands::imports::write_document(file, fresh).has_value();
        ::_exit(written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(slurp(file), old_bytes);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"servers.klvservers"});
    // A link planted at the path is replaced, not written through.
    const std::filesystem::path victim = out_.path() / "victim";
    spill(victim, "untouched");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(victim, file);
    ASSERT_TRUE(commands::imports::write_document(file, fresh));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(slurp(file), fresh);
    EXPECT_EQ(slurp(victim), "untouched");
}

}  // namespace
}  // namespace klv::test
