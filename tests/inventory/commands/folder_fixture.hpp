#pragma once
// The inventory's commands through the real dispatcher and lock gate, over a real AppState on a
// SQLite file and the in-memory keyring; audit rows are read back from the real table.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class InventoryCommands : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", std::nullopt);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { (void)audit_rows(*state); }

    // A key-login server; `group` null for none.
    void add_server(const std::string& id, std::optional<std::string> group,
                    std::uint16_t port = 22) {
        models::ServerInput in;
        in.id = id;
        in.name = "srv-" + id;
        in.host = id + ".example";
        in.port = port;
        in.username = "ops";
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.group_name = std::move(group);
        auto c = state->db.lock();
        ASSERT_TRUE(database::upsert_server(*c, in));
    }
    void exec(const std::string& sql) {
        auto c = state->db.lock();
        auto st = c->exec(sql);
        ASSERT_TRUE(st) << sql << ": " << st.error().display();
    }
    std::string text(const std::string& sql) {
        auto c = state->db.lock();
        auto st = c->prepare(sql);
        if (!st || !st->step().value_or(false)) return "<no row>";
        return st->is_null(0) ? "<null>" : st->column_text(0);
    }
    // "id=group:port" for every server, by id.
    std::string filing() {
        return text(
            "SELECT group_concat(id || '=' || coalesce(group_name, '-') || ':' || port, ' ') "
            "FROM (SELECT * FROM servers ORDER BY id)");
    }
    std::string defaults_rows() {
        return text(
            "SELECT coalesce(group_concat(group_name || ':' || coalesce(port, '-'), ' '), '') "
            "FROM (SELECT * FROM group_defaults ORDER BY group_name)");
    }

    TempDir home_;
    ScopedEnv env_;
    vault::platform::ScopedMemoryKeyring keyring_;
};

}  // namespace klv::test
