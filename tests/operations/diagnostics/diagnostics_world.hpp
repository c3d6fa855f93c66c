#pragma once
// The world of a diagnostics command test: the world of a loopback sshd command test with the
// page's channels in memory, the diagnostics commands behind the lock gate, servers whose
// sessions get a PATH of fakes first, and calls that run while the test acts.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/memory_channel.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "operations/diagnostics/collector.hpp"
#include "operations/diagnostics/commands.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"

namespace klv::test {

class DiagnosticsWorld : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(std::chrono::seconds(170)));
        registry.manage(channels.opener());
        dispatch::CommandTable table;
        commands::diagnostics::register_commands(table);
        serve(std::move(table));
        diagnostic_recipes::finished().clear();
    }
    void TearDown() override {
        diagnostic_recipes::finished().clear();
        commands::diagnostics::testing::reset_limits();
        SshCommandWorld::TearDown();
    }

    // The fakes first, then the system's folders (not /usr/local, where this machine keeps a
    // docker of its own).
    std::string fakes_path(const FakePrograms& f) const {
        return f.dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    }

    Sshd& start_server(const std::string& id, const std::string& path, SshdOptions options = {}) {
        options.extra_config.push_back("SetEnv PATH=" + path);
        servers_.push_back(std::make_unique<Sshd>(std::move(options)));
        Sshd& sshd = *servers_.back();
        std::vector<const Sshd*> all;
        for (const auto& s : servers_)
            all.push_back(s.get());
        trust(all);
        add_server(id, sshd);
        return sshd;
    }

    // A call that goes on while the test acts; its answer comes from the future.
    std::future<Answer> start(const std::string& name, nlohmann::json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name, limit = reply_limit] {
            auto outcome = sent->wait(limit);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, nlohmann::json::parse(outcome->json), outcome->json};
        });
    }

    // Waits until the dispatcher has opened the channel `id`.
    std::shared_ptr<MemoryChannel> channel(const std::string& id) {
        std::shared_ptr<MemoryChannel> found;
        eventually([&] { return (found = channels.get(id)) != nullptr; });
        return found;
    }

    MemoryChannels channels;
    std::filesystem::path data = KLV_DIAGNOSTICS_DATA;

  private:
    std::vector<std::unique_ptr<Sshd>> servers_;
};

}  // namespace klv::test
