#pragma once
// The inventory's commands through the real dispatcher and lock gate, over a real AppState on a
// SQLite file and the in-memory keyring; audit rows are read back from the real table.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "dispatch/dispatch_fixture.hpp"
#include "inventory/commands/commands.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string raw;  // the reply's text as sent
};

class InventoryCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", std::nullopt);
        state = open_app_state(db_dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
        audit_into(state);
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    void TearDown() override { (void)audit_rows(*state); }

    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        auto outcome = sent.wait(std::chrono::seconds(30));
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Answer{outcome->ok, nlohmann::json::parse(outcome->json), outcome->json};
    }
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
    TempDir db_dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{2};
    dispatch::CallHandler gate;
};

}  // namespace klv::test
