#pragma once
// What every test of commands that reach a loopback sshd sets up: a private HOME and XDG
// folders, the application's known_hosts in a folder of the test, a real AppState with its audit
// log, the application's connect checks (organisation policy; no server here is managed, so no
// grant is consulted), and helpers to save a server, apply a policy and read the audit log.
// A fixture derives from it, calls set_up_world() and then serves its own commands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "policy/effective.hpp"
#include "ssh/askpass_env.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class SshCommandWorld : public DispatchTest {
  protected:
    void set_up_world(std::chrono::milliseconds limit) {
        redaction::testing::reset();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", (home_ / "data").string())
            .set("XDG_CONFIG_HOME", (home_ / "config").string())
            .set("XDG_RUNTIME_DIR", (home_ / "run").string());
        std::filesystem::create_directories(home_ / ".ssh");
        std::filesystem::create_directories(home_ / "run");
        host_identity::testing::forget_path();
        ASSERT_TRUE(host_identity::init(known_hosts()));
        // No prompt is expected: a relayed one is declined.
        ssh_manager::testing::set_askpass_executable("/bin/false");
        reply_limit = limit;
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        connect_server::install_connect_checks({
            .access =
                [](database::Connection& c, models::Server& server,
                   const std::vector<std::string>& keys, connect_server::GrantCapability) {
                    const std::vector<std::string_view> views(keys.begin(), keys.end());
                    return policy::require_connect_under(policy::current(c), c, server, views,
                                                         policy::GrantCapability::Any);
                },
            .key_files = {},
        });
    }
    void TearDown() override {
        if (state) (void)audit_rows(*state);  // the writer stores what the commands audited
        connect_server::install_connect_checks({});
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        host_identity::testing::forget_path();
        redaction::testing::reset();
    }

    std::filesystem::path known_hosts() const { return known_hosts_dir_.path() / "known_hosts"; }

    // Makes the application's known_hosts trust exactly these servers.
    void trust(const std::vector<const Sshd*>& servers) {
        std::string known;
        for (const Sshd* s : servers)
            known += "[" + s->host() + "]:" + std::to_string(s->port()) + " " +
                     read_file(s->dir() / "hostkey.pub");
        write_file(known_hosts(), known, 0600);
    }

    // Saves the server `id` (its name too) that signs in to `sshd` with the test account's key.
    void add_server(const std::string& id, const Sshd& sshd) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?1, ?5, CAST(?2 AS INTEGER), ?3, ?4, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(st) << st.error().display();
        const std::vector<std::string> args{id, std::to_string(sshd.port()), sshd.user(),
                                            sshd.user_key().string(), sshd.host()};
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

  private:
    ScopedEnv env_;
    TempDir known_hosts_dir_;
    OrgPolicy org_;
};

}  // namespace klv::test
