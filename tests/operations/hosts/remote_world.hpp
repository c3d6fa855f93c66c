#pragma once
// The world of a server-inspection command test: the world of a loopback sshd command test,
// with servers started with the options the test chooses (a session PATH of fakes first, test
// accounts), and the inspection commands behind the lock gate.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/memory_channel.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "base/clock.hpp"
#include "network/commands/commands.hpp"
#include "operations/containers/commands.hpp"
#include "operations/hosts/commands.hpp"
#include "support/fake_programs.hpp"

namespace klv::test {

class RemoteWorld : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(170)));
        dispatch::CommandTable table;
        commands::hosts::register_commands(table, clock);
        commands::network::register_commands(table, clock);
        commands::containers::register_commands(table, clock);
        registry.manage(channels.opener());
        serve(std::move(table));
    }

    // Starts a server whose sessions get HOME in the test's folder and, when `path` is given,
    // that PATH; and saves it as the server `id`.
    Sshd& start_server(const std::string& id, std::optional<std::string> path = std::nullopt,
                       SshdOptions options = {}) {
        options.extra_config.push_back("SetEnv HOME=" + remote_home.path().string() +
                                       (path ? " PATH=" + *path : ""));
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        Sshd& sshd = *servers_.back();
        std::vector<const Sshd*> all;
        for (const auto& s : servers_)
            all.push_back(s.get());
        trust(all);
        add_server(id, sshd);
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

    clock::testing::SteppingClock clock;
    TempDir remote_home;
    FakePrograms fakes;
    MemoryChannels channels;

  private:
    std::vector<std::unique_ptr<TempDir>> tool_dirs_;
    std::vector<std::unique_ptr<Sshd>> servers_;
};

}  // namespace klv::test
