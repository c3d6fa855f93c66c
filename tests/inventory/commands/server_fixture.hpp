#pragma once
// The server commands through the real dispatcher and lock gate, over a real AppState on a SQLite
// file, the in-memory keyring (which can refuse writes like an unavailable Secret Service), an
// organisation policy signed for the test, and the real audit table.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

using nlohmann::json;
using Items = std::map<std::string, std::string>;

// What the clean-up steps of the running application were asked to do, in order.
class RuntimeCalls {
  public:
    RuntimeCalls() {
        commands::servers::install_server_runtime({
            .stop_tunnels = [this](const auto& ids) { note("stop", ids); },
            .record_stopped = [this](database::Connection&,
                                     const auto& ids) { note("record stopped", ids); },
            .forget_health = [this](std::string_view id) { note("forget health", {id}); },
            .keep_health_of =
                [this](const std::unordered_set<std::string>& ids) {
                    std::vector<std::string> sorted(ids.begin(), ids.end());
                    std::sort(sorted.begin(), sorted.end());
                    note("keep health", sorted);
                },
            .end_transfer_master = [this](std::string_view id) { note("end master", {id}); },
            .forget_file_route = [this](std::string_view id) { note("forget route", {id}); },
        });
    }
    ~RuntimeCalls() { commands::servers::install_server_runtime({}); }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

  private:
    template <class Ids>
    void note(std::string_view what, const Ids& ids) {
        std::string line(what);
        for (const auto& id : ids)
            line += " " + std::string(id);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }
    void note(std::string_view what, std::initializer_list<std::string_view> ids) {
        note<std::initializer_list<std::string_view>>(what, ids);
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The commands over whichever keyring the test process uses.
class CommandWorld : public DispatchTest {
  protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        reply_limit = std::chrono::seconds(120);
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        serve(std::move(table));
    }
    void TearDown() override { (void)audit_rows(*state); }

    static json server(const std::string& name, json extra = json::object()) {
        json in = {{"name", name},
                   {"host", "10.0.0.5"},
                   {"port", 22},
                   {"username", "deploy"},
                   {"protocols", {"ssh"}},
                   {"auth_type", "key"},
                   {"private_key_path", "/home/ops/.ssh/id_ed25519"}};
        in.update(extra);
        return in;
    }
    // Saves through the command; the new id.
    std::string save(const json& input, json links = nullptr) {
        json args = {{"input", input}};
        if (!links.is_null()) args["links"] = links;
        auto saved = call("server_save", args);
        EXPECT_TRUE(saved.ok) << saved.value.dump();
        return saved.ok && saved.value.is_string() ? saved.value.get<std::string>() : "";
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
    // An organisation's policy in force; editing servers is allowed unless it says otherwise.
    void policy(json policies) {
        if (!policies.contains("servers.edit")) policies["servers.edit"] = true;
        auto c = state->db.lock();
        org_.apply(*c, policies, "member");
    }
    // The audit table's column in the order the entries were made, joined by "|".
    std::string audit_column(const std::string& column, const std::string& where = "1") {
        return text("SELECT group_concat(" + column +
                    ", '|') FROM (SELECT * FROM audit_log WHERE " + where +
                    " AND IFNULL(target, '') NOT LIKE 'test-audit-barrier-%' ORDER BY rowid)");
    }

    TempDir home_;
    ScopedEnv env_;
    OrgPolicy org_;
};

class ServerCommands : public CommandWorld {
  protected:
    vault::platform::ScopedMemoryKeyring keyring;
};

}  // namespace klv::test
