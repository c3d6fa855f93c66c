#pragma once
// The import and exchange-file commands through the real dispatcher over real SQLite files: the
// fixture's own workspace (A, whose audit rows are read back) and, where a test needs one, a
// second workspace (B) with a dispatcher of its own. Each home folder has a ~/.ssh with key files
// made by ssh-keygen; written files are read back by jq.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/server_fixture.hpp"
#include "os/shell.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

// A program of this machine by its full path (the process runner does not search PATH).
inline std::string program(const char* name) {
    return platform::find_in_path(name).value_or(name).string();
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spill(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Key files made by ssh-keygen in `home`/.ssh.
inline void make_keys(const std::filesystem::path& home, const std::vector<std::string>& names) {
    std::filesystem::create_directories(home / ".ssh");
    for (const auto& name : names) {
        auto made = run_process({program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C",
                                 "test", "-f", (home / ".ssh" / name).string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
}

// A second workspace with its own database and dispatcher (no audit writer of its own).
class Workspace {
  public:
    Workspace() {
        state = open_app_state(dir);
        set_locked(*state, false);
        registry.manage(state);
        dispatch::CommandTable table;
        inventory_commands::register_commands(table);
        dispatcher = std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime);
    }
    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Sent sent;
        auto c = make_call(name, std::move(args), sent);
        EXPECT_TRUE((*dispatcher)(std::move(c))) << name;
        auto outcome = sent.wait(std::chrono::seconds(120));
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Answer{outcome->ok, nlohmann::json::parse(outcome->json), outcome->json};
    }

    TempDir dir;
    TempDir home;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{2};
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
};

class ExchangeWorld : public CommandWorld {
  protected:
    void SetUp() override {
        CommandWorld::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_keys(home_.path(), {"id_ed25519"}));
    }

    std::filesystem::path home() const { return home_.path(); }

    // Saves the profile and, when given, its route of bastion ids; the new id.
    std::string add(const std::string& name, json extra = json::object(),
                    const std::vector<std::string>& hops = {}) {
        if (extra.is_null()) extra = json::object();
        const std::string id = save(server(name, std::move(extra)));
        if (!hops.empty()) {
            auto routed = call("server_route_save", {{"serverId", id}, {"hops", hops}});
            EXPECT_TRUE(routed.ok) << routed.text;
        }
        return id;
    }

    Answer export_to(const std::vector<std::string>& ids, const std::filesystem::path& path) {
        return call("servers_export", {{"serverIds", ids}, {"path", path.string()}});
    }

    // The servers of a written file, as jq reads them.
    static json jq_servers(const std::filesystem::path& file) {
        auto out = run_process({program("jq"), "-c", ".servers", file.string()});
        EXPECT_EQ(out.exit_code, 0) << out.err;
        return out.exit_code == 0 ? json::parse(out.out) : json();
    }

    TempDir out_;
    vault::platform::ScopedMemoryKeyring keyring;
};

}  // namespace klv::test
