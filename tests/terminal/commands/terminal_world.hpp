#pragma once
// The terminal commands through the real dispatcher and lock gate, against the loopback sshd with
// the real ssh client, a real SQLite file, the real recording registry and the real audit
// writer; the page's channels are in memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "base/base64.hpp"
#include "fake_engine.hpp"
#include "recording/registry.hpp"
#include "ssh/args_fixture.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::test {

using namespace std::chrono_literals;

inline std::string b64(std::string_view text) {
    return base64::encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true);
}

// Every binary frame of the channel joined: what the terminal showed.
inline std::string shown(const std::vector<std::pair<dispatch::FrameKind, std::string>>& frames) {
    std::string out;
    for (const auto& [kind, body] : frames)
        if (kind == dispatch::FrameKind::binary) out += body;
    return out;
}

class TerminalCommands : public ArgsStore {
  protected:
    // The server that the organisation's policy keeps closed in these tests.
    static constexpr const char* kPolicyDeniedServer = "policy-denied";
    static constexpr const char* kPolicyDeniedText =
        "Blocked by your organization's policy: SSH terminals. Contact your organization admin.";

    // The server's sessions find the fake container engines first on PATH, and take the colour
    // variable the terminal sends.
    static SshdOptions server_options(const std::filesystem::path& fakes) {
        SshdOptions options;
        options.extra_config = {"AcceptEnv COLORTERM",
                                "SetEnv PATH=" + fakes.string() + ":/usr/bin:/bin"};
        return options;
    }

    void SetUp() override {
        ArgsStore::SetUp();
        redaction::testing::reset();
        write_fake_engine(fakes.path(), "docker");
        trust(sshd);
        state = open_app_state(db_dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
        if (memory_channels) registry.manage(channels.opener());
        registry.manage(pty);
        registry.manage(recordings);
        audit_into(state);
        add_server("srv", sshd.port());
        // Organisation policy and grants are checked above this module; here every server is
        // allowed but one, and the check records what it was asked.
        connect_server::ConnectChecks checks;
        checks.access =
            [this](database::Connection&, models::Server& server,
                   const std::vector<std::string>& keys,
                   connect_server::GrantCapability capability) -> std::expected<void, DomainError> {
            std::lock_guard lock(mutex);
            if (server.id == kPolicyDeniedServer)
                return std::unexpected(DomainError::policy("protocols.ssh", kPolicyDeniedText));
            for (const auto& key : keys)
                asked.push_back(key + (capability == connect_server::GrantCapability::terminal
                                           ? " terminal"
                                           : " other"));
            return {};
        };
        connect_server::install_connect_checks(std::move(checks));
        dispatch::CommandTable table;
        commands::pty::register_commands(table);
        gate = dispatch::locked_gate(
            std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    }
    void TearDown() override {
        pty->shutdown();
        connect_server::install_connect_checks({});
        redaction::testing::reset();
        ArgsStore::TearDown();
    }

    // Trusts the server's host key in the application's store, beside those trusted before.
    void trust(const Sshd& server) {
        const auto file = store_dir_ / "known_hosts";
        std::error_code ec;
        const std::string before =
            std::filesystem::exists(file, ec) ? read_file(file) : std::string();
        write_file(file,
                   before + "[127.0.0.1]:" + std::to_string(server.port()) + " " +
                       read_file(server.dir() / "hostkey.pub"),
                   0600);
    }

    void add_server(const std::string& id, std::uint16_t port, bool mosh = false,
                    bool managed = false, std::optional<std::string> password_user = {}) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, protocols_json, auth_type, "
            "private_key_path, ssh_options_json, org_grant_id, created_at, updated_at) VALUES "
            "(?1, 'loopback ' || ?1, '127.0.0.1', ?2, ?3, '[\"ssh\"]', ?7, ?4, ?5, ?6, 'x', "
            "'x')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string_view(id)));
        ASSERT_TRUE(st->bind(2, std::int64_t(port)));
        ASSERT_TRUE(st->bind(3, std::string_view(password_user.value_or(sshd.user()))));
        ASSERT_TRUE(st->bind(7, std::string_view(password_user ? "password" : "key")));
        const std::string key_path = sshd.user_key().string();
        ASSERT_TRUE(st->bind(4, std::string_view(key_path)));
        ASSERT_TRUE(st->bind(5, std::string_view(mosh ? R"({"mosh":true})" : "{}")));
        if (managed)
            ASSERT_TRUE(st->bind(6, std::string_view("grant-1")));
        else
            ASSERT_TRUE(st->bind(6, std::nullopt));
        ASSERT_TRUE(st->run());
    }

    std::future<Answer> start(const std::string& name, nlohmann::json args) {
        auto sent = std::make_shared<Sent>();
        EXPECT_TRUE(gate(make_call(name, std::move(args), *sent))) << name;
        return std::async(std::launch::async, [sent, name] {
            auto outcome = sent->wait(60s);
            EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
            if (!outcome) return Answer{};
            return Answer{outcome->ok, nlohmann::json::parse(outcome->json)};
        });
    }
    Answer call(const std::string& name, nlohmann::json args) {
        return start(name, std::move(args)).get();
    }

    nlohmann::json spawn_args(const std::string& session, const std::string& channel,
                              const std::string& server = "srv") {
        return {{"sessionId", session},
                {"serverId", server},
                {"cols", 80},
                {"rows", 24},
                {"output", channel}};
    }
    // Opens a terminal and waits for the shell's first output; its channel.
    std::shared_ptr<MemoryChannel> open(const std::string& session, const std::string& channel,
                                        nlohmann::json extra = nlohmann::json::object()) {
        auto args = spawn_args(session, channel);
        args.update(extra);
        auto opened = call("pty_spawn", args);
        EXPECT_TRUE(opened.ok) << opened.value;
        auto page = channels.get(channel);
        EXPECT_TRUE(page);
        return page;
    }
    Answer type(const std::string& session, const std::string& text) {
        return call("pty_write", {{"sessionId", session}, {"data", b64(text)}});
    }
    bool wait_shown(MemoryChannel& page, const std::string& needle) {
        return page.wait_frames(
            [&](const auto& frames, bool) {
                return shown(frames).find(needle) != std::string::npos;
            },
            30s);
    }
    // The exit message, once the channel has ended.
    std::optional<nlohmann::json> wait_exit(MemoryChannel& page) {
        if (!page.wait_frames([](const auto&, bool closed) { return closed; }, 30s))
            return std::nullopt;
        for (const auto& m : page.messages())
            if (m.contains("exit")) return m;
        return std::nullopt;
    }
    std::optional<nlohmann::json> session_row(const std::string& id) {
        auto rows = call("sessions_list", nlohmann::json::object());
        EXPECT_TRUE(rows.ok) << rows.value;
        for (const auto& row : rows.value)
            if (row["id"] == id) return row;
        return std::nullopt;
    }
    bool wait_row_status(const std::string& id, const std::string& status) {
        return eventually(
            [&] {
                auto row = session_row(id);
                return row && (*row)["status"] == status;
            },
            20000ms);
    }

    // False: the test registers the window shell's channels instead.
    bool memory_channels = true;
    TempDir fakes;
    Sshd sshd{server_options(fakes.path())};
    TempDir db_dir;
    TempDir recordings_dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<PtyManager> pty = std::make_shared<PtyManager>();
    std::shared_ptr<session_recording::SessionRecordings> recordings =
        std::make_shared<session_recording::SessionRecordings>(recordings_dir.path() / "rec");
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime{4};
    dispatch::CallHandler gate;
    MemoryChannels channels;
    std::mutex mutex;
    std::vector<std::string> asked;
};

}  // namespace klv::test
