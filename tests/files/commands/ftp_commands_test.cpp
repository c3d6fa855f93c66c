// The FTP pane's commands through the real dispatcher and lock gate, over a real AppState and
// audit log, with the password read from the keyring, against vsftpd with TLS and pyftpdlib
// without it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/ssh_world.hpp"
#include "files/access/ftp.hpp"
#include "files/access/ftp_listing.hpp"
#include "files/access/ftp_peers.hpp"
#include "files/commands/ftp_commands.hpp"
#include "models/server.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FtpCommands : public SshCommandWorld {
  protected:
    void SetUp() override {
        if (auto why = ftp_peers_unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(120)));
        ftp_manager::testing::reset_plain_endpoints();
        ftp_manager::testing::reset_without_mlsd();
        dispatch::CommandTable table;
        commands::files::register_ftp_commands(table);
        serve(std::move(table));
    }

    // A server `id` whose FTP side is 127.0.0.1:port, signing in as `user` with `password`
    // (kept in the keyring).
    void add_ftp_server(const std::string& id, std::uint16_t port, const std::string& user,
                        const std::string& password,
                        const std::string& protocols = R"(["ssh","ftp"])") {
        {
            auto db = state->db.lock();
            auto st = db->prepare(
                "INSERT INTO servers (id, name, host, port, ftp_port, username, protocols_json, "
                "auth_type, created_at, updated_at) VALUES (?1, ?1, '127.0.0.1', 22, "
                "CAST(?2 AS INTEGER), ?3, ?4, 'password', '2026-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00')");
            ASSERT_TRUE(st) << st.error().display();
            const std::vector<std::string> args{id, std::to_string(port), user, protocols};
            for (std::size_t i = 0; i < args.size(); ++i)
                ASSERT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
            ASSERT_TRUE(st->run());
        }
        if (!password.empty()) {
            ASSERT_TRUE(vault::platform::set_secret(models::server_secret_ref(id), password));
        }
    }
    Answer on(const std::string& command, const std::string& server, json args) {
        args["serverId"] = server;
        return call(command, std::move(args));
    }
    struct Row {
        std::string action, target, detail, outcome;
        bool operator==(const Row&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Row& r) {
            return out << r.action << " | " << r.target << " | " << r.detail << " | " << r.outcome;
        }
    };
    std::vector<Row> rows() {
        (void)audit_rows(*state);
        std::vector<Row> out;
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT action, IFNULL(target, ''), IFNULL(detail, ''), outcome FROM audit_log WHERE "
            "action != 'audit.dropped' "
            "ORDER BY rowid");
        EXPECT_TRUE(q);
        while (q->step().value_or(false))
            out.push_back(
                {q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(3)});
        return out;
    }

    vault::platform::ScopedMemoryKeyring keyring;
    TempDir local;
    ScopedEnv env;
};

TEST_F(FtpCommands, EveryCommandOnVsftpdOverTlsWithItsAuditRow) {
    Vsftpd server(true);
    env.set("CURL_CA_BUNDLE", server.ca_file().string());
    add_ftp_server("v", server.port(), "anonymous", "");
    const std::string l = fs::canonical(local.path()).string();
    write_file(local / "up.txt", "payload");

    struct Step {
        std::string command;
        json args;
        Row row;
    };
    for (const auto& s : std::vector<Step>{
             {"ftp_create",
              {{"path", "/pub/d"}, {"folder", true}},
              {"file.create", "/pub/d", "ftp · folder", "ok"}},
             {"ftp_create",
              {{"path", "/pub/d/e.txt"}, {"folder", false}},
              {"file.create", "/pub/d/e.txt", "ftp · file", "ok"}},
             {"ftp_upload",
              {{"localPath", l + "/up.txt"}, {"remoteDir", "/pub/d"}},
              {"file.upload", "/pub/d", "ftp · local " + l + "/up.txt", "ok"}},
             {"ftp_download",
              {{"remotePath", "/pub/d/up.txt"}, {"localPath", l + "/down.txt"}},
              {"file.download", "/pub/d/up.txt", "ftp · local " + l + "/down.txt", "ok"}},
             {"ftp_duplicate",
              {{"from", "/pub/d/up.txt"}, {"to", "/pub/d/copy.txt"}},
              {"file.copy", "/pub/d/up.txt → /pub/d/copy.txt", "ftp", "ok"}},
             {"ftp_rename",
              {{"from", "/pub/d/copy.txt"}, {"to", "/pub/d/e.txt"}},
              {"file.rename", "/pub/d/copy.txt → /pub/d/e.txt", "ftp · remote.operation_failed",
               "failed"}},
             {"ftp_rename",
              {{"from", "/pub/d/copy.txt"}, {"to", "/pub/d/e.txt"}, {"overwrite", true}},
              {"file.rename", "/pub/d/copy.txt → /pub/d/e.txt", "ftp", "ok"}},
             {"ftp_chmod",
              {{"remotePath", "/pub/d/e.txt"}, {"mode", "9"}},
              {"transfer.chmod", "/pub/d/e.txt", "ftp · mode 9 · remote.operation_failed",
               "failed"}},
             {"ftp_delete",
              {{"remotePath", "/pub/d/e.txt"}},
              {"file.delete", "/pub/d/e.txt", "ftp", "ok"}},
         }) {
        SCOPED_TRACE(s.command + " " + s.args.dump());
        const auto before = rows().size();
        const auto answer = on(s.command, "v", s.args);
        EXPECT_EQ(answer.ok, s.row.outcome == "ok") << answer.text;
        if (answer.ok) {
            EXPECT_TRUE(answer.value.is_null()) << answer.text;
        }
        const auto after = rows();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), s.row);
    }
    EXPECT_EQ(read_file(local / "down.txt"), "payload");
    EXPECT_EQ(read_file(server.pub() / "d" / "up.txt"), "payload");
    EXPECT_FALSE(fs::exists(server.pub() / "d" / "e.txt"));

    const auto rename = on("ftp_rename", "v", {{"from", "/pub/d/up.txt"}, {"to", "/pub/d"}});
    EXPECT_EQ(rename.value["message"], "/pub/d already exists");
    const auto chmod = on("ftp_chmod", "v", {{"remotePath", "/pub/d/up.txt"}, {"mode", "75"}});
    EXPECT_EQ(chmod.code(), "remote.operation_failed");
    EXPECT_EQ(chmod.value["message"], "chmod mode must be a 3- or 4-digit octal value");

    // A listing is audited only when it is denied.
    const auto before = rows().size();
    const auto listed = on("ftp_list", "v", {{"path", "/pub/d"}});
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value["entries"].size(), 1u);
    EXPECT_EQ(listed.value["entries"][0]["name"], "up.txt");
    EXPECT_EQ(listed.value["entries"][0]["size"], 7);
    EXPECT_EQ(listed.value["left_out"], 0);
    EXPECT_EQ(rows().size(), before);
}

TEST_F(FtpCommands, PlainFtpOnlyWithAllowPlainAndTheAuditSaysSo) {
    PyFtpd server({.user = "klv", .password = R"(pa"ss\word)"});
    add_ftp_server("p", server.port(), "klv", R"(pa"ss\word)");
    write_file(server.root() / "a.txt", "A");

    const auto refused = on("ftp_list", "p", {{"path", "/"}});
    EXPECT_EQ(refused.code(), "validation.invalid_value") << refused.text;
    EXPECT_EQ(refused.value["message"],
              "127.0.0.1:" + std::to_string(server.port()) +
                  " does not offer encrypted FTP (AUTH TLS): the user name, the password and the "
                  "files would cross the network unencrypted");
    EXPECT_EQ(refused.text.find("allowPlain") != std::string::npos, true) << refused.text;
    const auto create = on("ftp_create", "p", {{"path", "/b"}, {"folder", true}});
    EXPECT_EQ(create.code(), "validation.invalid_value");
    EXPECT_FALSE(fs::exists(server.root() / "b"));

    const auto listed = on("ftp_list", "p", {{"path", "/"}, {"allowPlain", true}});
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value["entries"].size(), 1u);
    ASSERT_TRUE(on("ftp_create", "p", {{"path", "/b"}, {"folder", true}, {"allowPlain", true}}).ok);
    ASSERT_TRUE(
        on("ftp_chmod", "p", {{"remotePath", "/a.txt"}, {"mode", "0600"}, {"allowPlain", true}})
            .ok);
    EXPECT_EQ(fs::status(server.root() / "a.txt").permissions(), fs::perms(0600));
    // The refused listings are not audited (only a denial is); the changes are, and say that
    // they went unencrypted.
    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (Row{"file.create", "/b",
                           "ftp · folder · validation.invalid_value (allowPlain)", "failed"}));
    EXPECT_EQ(all[1], (Row{"file.create", "/b", "ftp · folder · unencrypted", "ok"}));
    EXPECT_EQ(all[2], (Row{"transfer.chmod", "/a.txt", "ftp · mode 0600 · unencrypted", "ok"}));
}

// A download with a run id is ended by ftp_cancel while its server trickles bytes: the copy
// fails as cancelled, is audited so, and leaves nothing in the local folder; a run id cannot be
// used twice at once, and ftp_cancel of an id that runs nothing answers false.
TEST_F(FtpCommands, ACopyWithARunIdEndsOnCancel) {
    HostileFtpd server("slow");
    add_ftp_server("h", server.port(), "u", "p");
    const std::string l = fs::canonical(local.path()).string();
    Answer copy;
    std::thread running([&] {
        copy = on("ftp_download", "h",
                  {{"remotePath", "/big"},
                   {"localPath", l + "/big"},
                   {"allowPlain", true},
                   {"runId", "copy-1"}});
    });
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(local.path()); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(5)));
    const auto twice =
        on("ftp_upload", "h", {{"localPath", l + "/x"}, {"remoteDir", "/"}, {"runId", "copy-1"}});
    EXPECT_EQ(twice.code(), "validation.invalid_value") << twice.text;
    EXPECT_EQ(call("ftp_cancel", {{"runId", "copy-1"}}).value, true);
    running.join();
    EXPECT_EQ(copy.code(), "remote.operation_failed") << copy.text;
    EXPECT_EQ(copy.value["message"], "the FTP copy was cancelled");
    EXPECT_TRUE(fs::is_empty(local.path()));
    EXPECT_EQ(rows().back(),
              (Row{"file.download", "/big",
                   "ftp · local " + l + "/big · unencrypted · remote.operation_failed", "failed"}));
    EXPECT_EQ(call("ftp_cancel", {{"runId", "copy-1"}}).value, false);
    EXPECT_EQ(call("ftp_cancel", {{"runId", "a b"}}).code(), "validation.invalid_value");
}

TEST_F(FtpCommands, RefusalsBeforeAnyServerIsReached) {
    add_ftp_server("ssh-only", 1, "u", "", R"(["ssh"])");
    // Not FTP: refused after the policy check, and audited.
    const auto not_ftp = on("ftp_delete", "ssh-only", {{"remotePath", "/x"}});
    EXPECT_EQ(not_ftp.code(), "validation.invalid_value");
    EXPECT_EQ(not_ftp.value["message"], std::string(commands::files::kFtpNotEnabled));
    apply_policy({{"protocols.ftp", false}});
    const auto denied = on("ftp_list", "ssh-only", {{"path", "/in"}});
    EXPECT_EQ(denied.code(), "policy.denied") << denied.text;
    // A name with a control character is refused before the server is loaded.
    const auto bad = on("ftp_create", "no-such-server", {{"path", "/a\tb"}, {"folder", false}});
    EXPECT_EQ(bad.code(), "validation.invalid_value");
    EXPECT_EQ(bad.value["message"], "a new file or folder needs a name without control characters");
    const auto blank = on("ftp_create", "no-such-server", {{"path", "  "}, {"folder", true}});
    EXPECT_EQ(blank.value["message"],
              "a new file or folder needs a name without control characters");

    const auto all = rows();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0],
              (Row{"file.delete", "/x", "ftp · validation.invalid_value (server)", "failed"}));
    EXPECT_EQ(all[1].action, "policy.denied");
    EXPECT_EQ(all[1].target, "/in");
    EXPECT_TRUE(all[1].detail.starts_with("ftp_list")) << all[1].detail;
    // The audit log keeps control characters out of its texts.
    EXPECT_EQ(all[2], (Row{"file.create", "/a b", "ftp · file · validation.invalid_value (path)",
                           "failed"}));
}

TEST_F(FtpCommands, LockedCommandsReachNoServerAndAuditNothing) {
    PyFtpd server;
    add_ftp_server("p", server.port(), "klv", "secret");
    set_locked(*state, true);
    const json args = {{"path", "/x"},     {"folder", true},     {"localPath", "/tmp/x"},
                       {"remoteDir", "/"}, {"remotePath", "/x"}, {"from", "/a"},
                       {"to", "/b"},       {"mode", "755"},      {"allowPlain", true}};
    for (const char* command : {"ftp_list", "ftp_create", "ftp_upload", "ftp_download",
                                "ftp_duplicate", "ftp_rename", "ftp_delete", "ftp_chmod"}) {
        EXPECT_EQ(on(command, "p", args).code(), "app.locked") << command;
        // The body's own test, with the gate passed by.
        auto direct = args;
        direct["serverId"] = "p";
        EXPECT_EQ(call(command, direct, true).code(), "app.locked") << command;
    }
    EXPECT_TRUE(server.commands().empty()) << "no connection reached the server";
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace klv::test
