#pragma once
// The world of a server-inspection command test: a private HOME, the application's known_hosts
// trusting a loopback sshd started with the options the test chooses (a session PATH of fakes
// first, test accounts), a real AppState and audit log, the application's connect checks
// (organisation policy), and the dispatcher behind the lock gate over the inspection commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/preload/connect.hpp"
#include "dispatch/command_world.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "network/commands/commands.hpp"
#include "operations/hosts/commands.hpp"
#include "policy/effective.hpp"
#include "ssh/askpass_env.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_programs.hpp"
#include "support/org_policy.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class RemoteWorld : public DispatchTest {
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
        ASSERT_TRUE(host_identity::init(known_hosts_dir_ / "known_hosts"));
        ssh_manager::testing::set_askpass_executable("/bin/false");
        reply_limit = std::chrono::seconds(170);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        commands::install_connect_checks({
            .access =
                [](database::Connection& c, models::Server& server,
                   const std::vector<std::string>& keys, commands::GrantCapability) {
                    const std::vector<std::string_view> views(keys.begin(), keys.end());
                    return policy::require_connect_under(policy::current(c), c, server, views,
                                                         policy::GrantCapability::Any);
                },
            .key_files = {},
        });
        dispatch::CommandTable table;
        commands::hosts::register_commands(table, clock);
        commands::network::register_commands(table, clock);
        serve(std::move(table));
    }
    void TearDown() override {
        if (state) (void)audit_rows(*state);
        commands::install_connect_checks({});
        ssh_manager::testing::set_askpass_executable(std::nullopt);
        host_identity::testing::forget_path();
        redaction::testing::reset();
    }

    // Starts a server whose sessions get HOME in the test's folder and, when `path` is given,
    // that PATH; and saves it as the server `id`.
    Sshd& start_server(const std::string& id, std::optional<std::string> path = std::nullopt,
                       SshdOptions options = {}) {
        options.extra_config.push_back("SetEnv HOME=" + remote_home.path().string() +
                                       (path ? " PATH=" + *path : ""));
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        Sshd& sshd = *servers_.back();
        {
            std::string known;
            for (const auto& s : servers_)
                known += "[" + s->host() + "]:" + std::to_string(s->port()) + " " +
                         read_file(s->dir() / "hostkey.pub");
            write_file(known_hosts_dir_ / "known_hosts", known, 0600);
        }
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?1, ?5, CAST(?2 AS INTEGER), ?3, ?4, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        EXPECT_TRUE(st) << st.error().display();
        const std::vector<std::string> args{id, std::to_string(sshd.port()), sshd.user(),
                                            sshd.user_key().string(), sshd.host()};
        for (std::size_t i = 0; i < args.size(); ++i)
            EXPECT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
        EXPECT_TRUE(st->run());
        return sshd;
    }

    void set_environment(const std::string& id, const std::string& environment) {
        auto db = state->db.lock();
        auto st = db->prepare("UPDATE servers SET environment = ?1 WHERE id = ?2");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, environment));
        ASSERT_TRUE(st->bind(2, id));
        ASSERT_TRUE(st->run());
    }

    void apply_policy(const nlohmann::json& policies) {
        auto db = state->db.lock();
        org_.apply(*db, policies, "member");
    }

    // A folder of links to only the named tools of this machine, for a session PATH that lacks
    // the others.
    std::string tools_only(const std::vector<std::string>& tools) {
        auto dir = std::make_unique<TempDir>();
        for (const auto& tool : tools)
            for (const char* base : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
                if (std::filesystem::exists(std::filesystem::path(base) / tool)) {
                    std::filesystem::create_symlink(std::filesystem::path(base) / tool,
                                                    dir->path() / tool);
                    break;
                }
        const std::string path = dir->path().string();
        tool_dirs_.push_back(std::move(dir));
        return path;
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

    clock::testing::SteppingClock clock;
    TempDir remote_home;
    FakePrograms fakes;

  private:
    TempDir home_;
    ScopedEnv env_;
    TempDir known_hosts_dir_;
    OrgPolicy org_;
    std::vector<std::unique_ptr<TempDir>> tool_dirs_;
    std::vector<std::unique_ptr<Sshd>> servers_;
};

}  // namespace klv::test
