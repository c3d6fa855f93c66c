#pragma once
// The tunnel commands behind the real dispatcher and lock gate, over a real AppState and audit
// log, against a loopback sshd whose host key is trusted in the application's own store; the
// connect checks are the application's own (organisation policy and grants).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/command_world.hpp"
#include "operations/tunnel_policies.hpp"
#include "policy/effective.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "tunnels/commands/resilience.hpp"
#include "tunnels/commands/tunnel_commands.hpp"
#include "tunnels/manager/peers.hpp"

namespace klv::test {

class TunnelWorld : public DispatchTest {
  protected:
    void SetUp() override {
        host_identity::testing::forget_path();
        std::filesystem::create_directories(dir_ / "kh");
        ASSERT_TRUE(host_identity::init(dir_ / "kh" / "known_hosts"));
        ssh_manager::set_interactive_prompts_available(false);
        open_state();
        audit_into(state);
        connect_server::install_connect_checks({
            .access =
                [](database::Connection& c, models::Server& server,
                   const std::vector<std::string>& keys, connect_server::GrantCapability) {
                    const std::vector<std::string_view> views(keys.begin(), keys.end());
                    return policy::require_connect_under(policy::current(c), c, server, views,
                                                         policy::GrantCapability::Tunnels);
                },
            .key_files = {},
        });
    }
    void TearDown() override {
        connect_server::install_connect_checks({});
        host_identity::testing::forget_path();
    }

    // The manager (on `clock`) and the commands, with those `more` adds.
    void serve_tunnels(clock::Clock& clock = clock::system(),
                       const std::function<void(dispatch::CommandTable&)>& more = {}) {
        manager = std::make_shared<TunnelManager>(clock);
        registry.manage(manager);
        dispatch::CommandTable table;
        commands::tunnels::register_commands(table);
        commands::tunnels::register_resilience_commands(table);
        if (more) more(table);
        serve(std::move(table));
    }

    void trust(const std::vector<const Sshd*>& servers) {
        std::string text;
        for (const Sshd* s : servers) {
            auto key = read_file(s->dir() / "hostkey.pub");
            while (!key.empty() && key.back() == '\n')
                key.pop_back();
            text += host_identity::reached_name(s->host(), s->port(), ssh_manager::Route{}) + " " +
                    key + "\n";
        }
        write_file(dir_ / "kh" / "known_hosts", text, 0600);
    }

    // A saved server that signs in with the key of `sshd` (or any peer on `port`).
    void add_server(const std::string& id, std::uint16_t port, const std::string& user,
                    const std::filesystem::path& key) {
        const auto folder = dir_ / ("keys-" + id);
        std::filesystem::create_directories(folder);
        std::string key_path;
        if (!key.empty()) {
            std::filesystem::copy_file(key, folder / "id",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(folder / "id", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
            key_path = (folder / "id").string();
        }
        exec(
            fmt::format("INSERT INTO servers (id, name, host, port, username, auth_type, "
                        "private_key_path, created_at, updated_at) VALUES ('{}', '{}', "
                        "'127.0.0.1', {}, '{}', 'key', {}, 'x', 'x')",
                        id, id, port, user, key_path.empty() ? "NULL" : "'" + key_path + "'"));
    }
    void add_server(const std::string& id, const Sshd& sshd) {
        add_server(id, sshd.port(), sshd.user(), sshd.user_key());
    }

    void exec(const std::string& sql) {
        auto c = state->db.lock();
        auto r = c->exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }
    std::string status(const std::string& id) {
        auto c = state->db.lock();
        auto t = database::get_tunnel(*c, id);
        if (!t || !*t) return "<none>";
        return (*t)->status;
    }
    // A saved tunnel row, as an earlier run of the application left it.
    void plant_tunnel(const std::string& id, const std::string& server, const std::string& type,
                      std::uint16_t local_port, std::optional<std::uint16_t> remote_port,
                      const std::string& status, int sort_order = 0) {
        exec(fmt::format(
            "INSERT INTO tunnels (id, server_id, type, local_host, local_port, "
            "remote_host, remote_port, status, created_at, sort_order) VALUES "
            "('{}', '{}', '{}', NULL, {}, {}, {}, '{}', '2025-01-01T00:00:00+00:00', {})",
            id, server, type, local_port, remote_port ? "'127.0.0.1'" : "NULL",
            remote_port ? std::to_string(*remote_port) : "NULL", status, sort_order));
    }
    void plant_policy(const std::string& id, bool autostart, bool reconnect,
                      std::uint32_t interval = 60) {
        auto c = state->db.lock();
        auto r = operations::save_tunnel_policy(*c, {id, autostart, reconnect, interval});
        ASSERT_TRUE(r) << r.error().display();
    }

    static nlohmann::json tunnel_json(const std::string& id, const std::string& server,
                                      const std::string& type, std::uint16_t local_port,
                                      std::optional<std::uint16_t> remote_port = std::nullopt) {
        nlohmann::json t = {
            {"id", id}, {"server_id", server}, {"type", type}, {"local_port", local_port}};
        if (remote_port) {
            t["remote_host"] = "127.0.0.1";
            t["remote_port"] = *remote_port;
        }
        return t;
    }

    TempDir dir_;
    std::shared_ptr<TunnelManager> manager;
};

}  // namespace klv::test
