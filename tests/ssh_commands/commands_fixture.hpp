#pragma once
// The commands of one test: a private HOME, the application's known_hosts trusting a loopback
// sshd, a real AppState and audit log, the connect checks of the application (organisation
// policy and grants), and the dispatcher behind the lock gate. The server's sessions get HOME
// set to a folder of the test, so that nothing touches the account's real home.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/preload/connect.hpp"
#include "dispatch/command_world.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "policy/effective.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/commands/key_setup.hpp"
#include "ssh/commands/run_commands.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class CommandsWorld : public DispatchTest {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", (home_ / "data").string())
            .set("XDG_CONFIG_HOME", (home_ / "config").string())
            .set("XDG_RUNTIME_DIR", (home_ / "run").string());
        std::filesystem::create_directories(home_ / ".ssh");
        std::filesystem::create_directories(home_ / "run");
        host_identity::testing::forget_path();
        ASSERT_TRUE(host_identity::init(store_file()));
        write_file(store_file(),
                   "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                       read_file(sshd.dir() / "hostkey.pub"),
                   0600);
        // No prompt is expected: a relayed one is declined.
        ssh_manager::testing::set_askpass_executable("/bin/false");
        reply_limit = std::chrono::seconds(150);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        commands::install_connect_checks({
            .access =
                [](database::Connection& c, models::Server& server,
                   const std::vector<std::string>& keys, commands::GrantCapability) {
                    // No server here is managed by an organisation, so no grant is consulted.
                    const std::vector<std::string_view> views(keys.begin(), keys.end());
                    return policy::require_connect_under(policy::current(c), c, server, views,
                                                         policy::GrantCapability::Any);
                },
            .key_files = {},
        });
        dispatch::CommandTable table;
        commands::remote_run::register_commands(table);
        commands::ssh_key_setup::register_commands(table);
        serve(std::move(table));
        add_server("s1");
    }
    void TearDown() override {
        (void)audit_rows(*state);  // the writer stores what the commands audited
        commands::install_connect_checks({});
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        host_identity::testing::forget_path();
        redaction::testing::reset();
    }

    std::filesystem::path store_file() const { return store_dir_.path() / "known_hosts"; }

    void add_server(const std::string& id) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?1, '127.0.0.1', CAST(?2 AS INTEGER), ?3, ?4, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(st) << st.error().display();
        const std::vector<std::string> args{id, std::to_string(sshd.port()), sshd.user(),
                                            sshd.user_key().string()};
        for (std::size_t i = 0; i < args.size(); ++i)
            ASSERT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
        ASSERT_TRUE(st->run());
    }

    // An organisation's policies in force for this workspace.
    void apply_policy(const nlohmann::json& policies) {
        auto db = state->db.lock();
        org_.apply(*db, policies, "member");
    }

    // One column of the audit entries of `action`, in order.
    std::vector<std::string> audit_column(const std::string& column, const std::string& action) {
        (void)audit_rows(*state);
        std::vector<std::string> out;
        auto db = state->db.lock();
        auto q = db->prepare("SELECT IFNULL(" + column +
                             ", '<null>') FROM audit_log WHERE action = ?1 ORDER BY rowid");
        EXPECT_TRUE(q);
        if (!q) return out;
        EXPECT_TRUE(q->bind(1, action));
        while (q->step().value_or(false))
            out.push_back(q->column_text(0));
        return out;
    }

    TempDir home_;
    ScopedEnv env_;
    // The server sessions' HOME: declared before the server that is configured with it.
    TempDir remote_home;
    Sshd sshd{SshdOptions{.extra_config = {"SetEnv HOME=" + remote_home.path().string()}}};

  private:
    TempDir store_dir_;
    OrgPolicy org_;
};

}  // namespace klv::test
