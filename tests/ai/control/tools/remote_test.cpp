// run_command and sftp_list against a real sshd on 127.0.0.1 with a saved server that signs in
// with its key, over a real AppState and audit log.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/control/ai_world.hpp"
#include "ai/control/tools/remote.hpp"
#include "ai/control/tools/server.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/command_world.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "ssh/ssh_args.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::test::ai {
namespace {

using ai_control::Mode;
using ai_control::Permissions;
using nlohmann::json;

std::string text_of(const json& answer) {
    return answer.at("content").at(0).at("text").get<std::string>();
}

TEST(TruncateMiddle, KeepsHeadAndTailByCharacters) {
    using ai_control::tools::truncate_middle;
    EXPECT_EQ(truncate_middle(std::string(20000, 'a')), std::string(20000, 'a'));
    const std::string over = std::string(15000, 'h') + "m" + std::string(5000, 't');
    EXPECT_EQ(truncate_middle(over), std::string(15000, 'h') +
                                         "\n\u2026[1 characters omitted]\u2026\n" +
                                         std::string(5000, 't'));
    // Two-byte characters count one each: 20000 of them are not cut.
    std::string wide;
    for (int i = 0; i < 20000; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(truncate_middle(wide), wide);
    const auto cut = truncate_middle(wide + "\xc3\xa9\xc3\xa9");
    EXPECT_TRUE(cut.starts_with(wide.substr(0, 30000) + "\n\u2026[2 characters omitted]"))
        << cut.size();
    EXPECT_TRUE(cut.ends_with("\n" + wide.substr(0, 10000)));
}

class Remote : public DispatchTest {
  protected:
    void SetUp() override {
        ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{});
        host_identity::testing::forget_path();
        std::filesystem::create_directories(data / "kh");
        auto key = read_file(sshd.dir() / "hostkey.pub");
        while (!key.empty() && key.back() == '\n')
            key.pop_back();
        write_file(data / "kh" / "known_hosts",
                   host_identity::reached_name(sshd.host(), sshd.port(), ssh_manager::Route{}) +
                       " " + key + "\n",
                   0600);
        ASSERT_TRUE(host_identity::init(data / "kh" / "known_hosts"));
        ssh_manager::set_interactive_prompts_available(false);
        open_state();
        audit_into(state);
        connect_server::install_connect_checks(
            {.access = [](database::Connection&, models::Server& server,
                          const std::vector<std::string>& keys,
                          connect_server::GrantCapability) -> std::expected<void, DomainError> {
                for (const auto& k : keys)
                    if (server.id == "denied" && k == "protocols.sftp")
                        return std::unexpected(DomainError::policy(
                            "protocols.sftp", "SFTP is turned off by your organisation."));
                return {};
            }});
        control = ai_control::AiControl::create({.data_folder = data.path(),
                                                 .notifier = events.notifier(),
                                                 .clock = nullptr,
                                                 .runtime = &runtime});
        ASSERT_TRUE(control->configure(true, free_port()));
        Permissions p = control->permissions();
        p.run = p.files = Mode::allow;
        ASSERT_TRUE(control->set_permissions(p));
        server.emplace(
            ai_control::ServerEnvironment{.control = [this] { return control; },
                                          .started = {},
                                          .locked = [this] { return state->app_lock.is_locked(); },
                                          .body = {},
                                          .state = [this] { return state; },
                                          .pty = {},
                                          .transfers = [this] { return transfers; }});
        add_server("lab");
        add_server("denied");
    }
    void TearDown() override {
        connect_server::install_connect_checks({});
        host_identity::testing::forget_path();
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
    }
    void add_server(const std::string& id) {
        const auto folder = data / ("keys-" + id);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(sshd.user_key(), folder / "id");
        std::filesystem::permissions(folder / "id", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
        auto c = state->db.lock();
        ASSERT_TRUE(c->exec(fmt::format(
            "INSERT INTO servers (id, name, host, port, username, auth_type, private_key_path, "
            "created_at, updated_at) VALUES ('{}', '{}', '127.0.0.1', {}, '{}', 'key', '{}', "
            "'x', 'x')",
            id, id, sshd.port(), sshd.user(), (folder / "id").string())));
    }
    json run(const std::string& tool, json args) { return server->run(tool, args, {}, {}); }
    std::vector<AuditRow> rows_of(std::string_view action) {
        std::vector<AuditRow> out;
        for (auto& r : audit_rows(*state))
            if (r.action == action) out.push_back(r);
        return out;
    }

    TempDir data;
    Sshd sshd;
    vault::platform::ScopedMemoryKeyring keyring;
    Events events;
    std::shared_ptr<ai_control::AiControl> control;
    std::shared_ptr<TransferManager> transfers = std::make_shared<TransferManager>();
    std::optional<ai_control::AiControlServer> server;
};

TEST_F(Remote, ACommandRunsAndAnswersItsExitAndOutput) {
    const json hi = json::parse(
        text_of(run("run_command", {{"server_id", "lab"}, {"command", "echo hi; echo err >&2"}})));
    EXPECT_EQ(hi,
              (json{{"exit_code", 0}, {"stderr", "err\n"}, {"stdout", "hi\n"}, {"success", true}}));
    EXPECT_EQ(control->monitor().activity.front().summary,
              "Ran on lab: echo hi; echo err >&2 (exit 0)");
    // A non-zero exit is an answer, not a failure.
    const json answer = run("run_command", {{"server_id", "lab"}, {"command", "exit 3"}});
    EXPECT_EQ(answer.at("isError"), false);
    EXPECT_EQ(json::parse(text_of(answer)).at("exit_code"), 3);
    EXPECT_EQ(json::parse(text_of(answer)).at("success"), false);

    struct Case {
        json args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{{"server_id", "nowhere"}, {"command", "   "}}, "command must not be empty"},
             {{{"server_id", "lab"}, {"command", std::string(65537, 'x')}},
              "command is limited to 65536 characters"},
         }) {
        const json refused = run("run_command", c.args);
        EXPECT_EQ(refused.at("isError"), true);
        EXPECT_EQ(text_of(refused), c.text);
    }
    std::int64_t ok = 0;
    for (const auto& r : rows_of("ai_control.command"))
        if (r.outcome == "ok") ok += r.count;
    EXPECT_EQ(ok, 2);
}

TEST_F(Remote, SwitchingOffAndTheTimeLimitEndTheRemoteCommand) {
    std::optional<json> out;
    std::thread call([&] {
        out = run("run_command", {{"server_id", "lab"}, {"command", "sleep 300.5"}});
    });
    ASSERT_TRUE(eventually([&] { return sshd.remote_process_running("^sleep 300\\.5$"); }));
    ASSERT_TRUE(control->configure(false, std::nullopt));
    call.join();
    ASSERT_TRUE(out);
    const json ended = json::parse(text_of(*out));
    EXPECT_EQ(ended.at("success"), false);
    EXPECT_TRUE(
        ended.at("stderr").get<std::string>().ends_with("Remote command cancelled by operator.\n"))
        << ended;
    EXPECT_TRUE(eventually([&] { return !sshd.remote_process_running("^sleep 300\\.5$"); }));

    ASSERT_TRUE(control->configure(true, free_port()));
    // A time limit of 0 counts as one second.
    const json timed = json::parse(text_of(
        run("run_command", {{"server_id", "lab"}, {"command", "sleep 300.7"}, {"timeout", 0}})));
    EXPECT_EQ(timed.at("success"), false);
    EXPECT_TRUE(timed.at("stderr").get<std::string>().ends_with(
        "Remote command exceeded its execution timeout.\n"))
        << timed;
    EXPECT_TRUE(eventually([&] { return !sshd.remote_process_running("^sleep 300\\.7$"); }));
}

TEST_F(Remote, AListingAnswersAtMostAThousandEntries) {
    for (const auto& [folder, n] :
         std::vector<std::pair<std::string, int>>{{"big", 1500}, {"even", 1000}}) {
        const auto dir = data / folder;
        std::filesystem::create_directories(dir);
        for (int i = 0; i < n; ++i)
            write_file(dir / fmt::format("f{:04}", i), "", 0644);
    }
    const json big = json::parse(
        text_of(run("sftp_list", {{"server_id", "lab"}, {"path", (data / "big").string()}})));
    EXPECT_EQ(big.at("entries").size(), 1000u);
    EXPECT_EQ(big.at("total"), 1500);
    EXPECT_EQ(big.at("truncated"), true);
    const json even = json::parse(
        text_of(run("sftp_list", {{"server_id", "lab"}, {"path", (data / "even").string()}})));
    EXPECT_EQ(even.at("total"), 1000);
    EXPECT_FALSE(even.contains("truncated"));

    // Paths reach the listing as one value: nothing they spell runs.
    for (const std::string& path : {std::string("'; touch ") + (data / "pwned").string() + "; '",
                                    "$(touch " + (data / "pwned").string() + ")",
                                    std::string("a\ntouch ") + (data / "pwned").string()}) {
        const json answer = run("sftp_list", {{"server_id", "lab"}, {"path", path}});
        EXPECT_EQ(answer.at("isError"), true) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(data / "pwned"));
    // A failed listing is not audited; a refusal by policy is.
    EXPECT_TRUE(rows_of("policy.denied").empty());
    const json refused = run("sftp_list", {{"server_id", "denied"}, {"path", "/"}});
    EXPECT_EQ(text_of(refused), "SFTP is turned off by your organisation.");
    const auto rows = rows_of("policy.denied");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].detail.value_or("").starts_with("ai_control sftp_list")) << rows[0];
}

// A server saved as " Production " is production to the command gate as to every other gate:
// with commands allowed the operator is still asked, and a decline runs nothing and is not
// summarised as done.
TEST_F(Remote, AProductionServerInAnyCaseAsksBeforeACommand) {
    for (const char* environment : {"Production", " PRODUCTION "}) {
        {
            auto c = state->db.lock();
            ASSERT_TRUE(c->exec(fmt::format(
                "UPDATE servers SET environment = '{}' WHERE id = 'lab'", environment)));
        }
        std::optional<json> waiting;
        std::thread call([&] {
            waiting = run("run_command", {{"server_id", "lab"}, {"command", "echo hi"}});
        });
        ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; })) << environment;
        const auto request = control->approvals().pending().back();
        ASSERT_TRUE(control->approvals().answer(request.id, {false, false}));
        call.join();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(text_of(*waiting), "The operator declined this action.") << environment;
        // The monitor says what was asked and why it did not happen, never "Ran on".
        EXPECT_EQ(control->monitor().activity.front().summary,
                  "Run on lab: echo hi \u2014 The operator declined this action.")
            << environment;
    }
}

}  // namespace
}  // namespace klv::test::ai
