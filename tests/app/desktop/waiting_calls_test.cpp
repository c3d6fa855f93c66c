// Calls that wait never hold up the others: more real waiting calls than the runtime's pool has
// threads (remote runs against a server that accepts and never answers, remote runs whose key
// asks a passphrase that nobody gives), and meanwhile the page's other calls (the settings, the
// lock state, a keystroke into a terminal, a cancel) each answer while those still wait. The
// waiting lane's threads go again when the waits end.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/commands.hpp"
#include "app/dispatch/memory_channel.hpp"
#include "app/dispatch/ssh_world.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "base/base64.hpp"
#include "ssh/commands/run_commands.hpp"
#include "ssh/commands/streamed.hpp"
#include "ssh/prompt_broker.hpp"
#include "support/silent_server.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The threads of this process now.
std::size_t thread_count() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

class WaitingCalls : public SshCommandWorld {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_world(60s));
        // The real askpass client relays the key's passphrase prompt to the broker, whose page
        // below shows it and never answers.
        ssh_manager::testing::set_askpass_executable(KLV_EXE);
        auth_prompt::install_hooks(
            {.emit =
                 [this](std::string_view event, const nlohmann::ordered_json& payload) {
                     if (event == auth_prompt::kResolvedEvent) return;
                     std::lock_guard lock(mutex_);
                     prompts_.push_back(payload.at("id").get<std::string>());
                 },
             .locked = [] { return false; },
             .attention = [] {},
             .audit = [](const auth_prompt::AuditRecord&) {}});

        // The silent server is trusted under the loopback sshd's key: ssh never gets to see one.
        write_file(known_hosts(),
                   "[" + sshd.host() + "]:" + std::to_string(sshd.port()) + " " +
                       read_file(sshd.dir() / "hostkey.pub") + "[127.0.0.1]:" +
                       std::to_string(silent.port()) + " " + read_file(sshd.dir() / "hostkey.pub"),
                   0600);
        // The account's key under a passphrase: ssh asks for it once the server takes the key.
        locked_key = home_ / "locked_key";
        std::filesystem::copy_file(sshd.user_key(), locked_key);
        std::filesystem::permissions(
            locked_key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        auto reencrypted = run_process({"/usr/bin/ssh-keygen", "-q", "-p", "-P", "", "-N",
                                        "nobody-types-this", "-f", locked_key});
        ASSERT_EQ(reencrypted.exit_code, 0) << reencrypted.err;
        insert_server("silent", "127.0.0.1", silent.port(), sshd.user(), sshd.user_key());
        insert_server("asks", sshd.host(), sshd.port(), sshd.user(), locked_key);

        registry.manage(channels.opener());
        commands::pty::install(registry);
        dispatch::CommandTable table;
        commands::settings::register_commands(table);
        commands::app_lock::register_commands(table);
        commands::remote_run::register_commands(table);
        commands::remote::register_streamed_commands(table);
        commands::pty::register_commands(table);
        serve(std::move(table));

        // A local terminal session for the keystrokes, started before the threads are counted.
        SpawnSpec cat;
        cat.program = "/bin/cat";
        ASSERT_TRUE(registry.get<PtyManager>()->spawn_command(
            "cat-1", cat,
            PtyOutput{[this](PtyEvent event) {
                          auto* out = std::get_if<PtyOutputEvent>(&event);
                          if (out == nullptr) return;
                          std::lock_guard lock(mutex_);
                          echoed_ += out->bytes;
                      },
                      nullptr}));
    }
    void TearDown() override {
        // A call that started late may have come to its prompt or connection only now.
        for (auto& s : in_flight_) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (s.reply.valid() && s.reply.wait_for(100ms) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline)
                end_waits();
        }
        if (auto pty = registry.get<PtyManager>()) pty->shutdown();
        auth_prompt::testing::reset();
        SshCommandWorld::TearDown();
    }

    void insert_server(const std::string& id, const std::string& host, int port,
                       const std::string& user, const std::filesystem::path& key) {
        auto db = state->db.lock();
        auto st = db->prepare(
            "INSERT INTO servers (id, name, host, port, username, private_key_path, created_at, "
            "updated_at) VALUES (?1, ?1, ?2, CAST(?3 AS INTEGER), ?4, ?5, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        ASSERT_TRUE(st) << st.error().display();
        const std::vector<std::string> args{id, host, std::to_string(port), user, key.string()};
        for (std::size_t i = 0; i < args.size(); ++i)
            ASSERT_TRUE(st->bind(static_cast<int>(i + 1), args[i]));
        ASSERT_TRUE(st->run());
    }

    // Starts a call as the page does and leaves it in flight.
    Sent& start(const std::string& name, json args) {
        in_flight_.emplace_back();
        Sent& sent = in_flight_.back();
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent))) << name;
        return sent;
    }
    Sent& run_on(const std::string& server) {
        return start("run_remote", {{"serverId", server}, {"command", "true"}});
    }
    static bool answered(const Sent& sent) { return sent.replies->load() > 0; }

    std::vector<std::string> prompt_ids() {
        std::lock_guard lock(mutex_);
        return prompts_;
    }
    std::string echoed() {
        std::lock_guard lock(mutex_);
        return echoed_;
    }
    // Ends every wait: the prompts are dismissed, the silent server hangs up.
    void end_waits() {
        for (const auto& id : prompt_ids())
            (void)auth_prompt::dismiss(id);
        silent.close_connections();
    }

    Sshd sshd;
    SilentServer silent;
    MemoryChannels channels;
    std::filesystem::path locked_key;
    std::deque<Sent> in_flight_;

  private:
    std::mutex mutex_;
    std::vector<std::string> prompts_;
    std::string echoed_;
};

TEST_F(WaitingCalls, OtherCallsAnswerWhileMoreCallsWaitThanThePoolHasThreads) {
    const std::size_t pool = runtime.thread_count();
    // A first round starts what a process starts once (the audit writer, the relay's helpers),
    // so that the count below is the steady one.
    {
        Sent& silent_run = run_on("silent");
        Sent& asking_run = run_on("asks");
        ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }, 20s));
        ASSERT_TRUE(eventually([&] { return prompt_ids().size() == 1; }, 20s));
        end_waits();
        ASSERT_TRUE(silent_run.wait(60s));
        ASSERT_TRUE(asking_run.wait(60s));
        ASSERT_TRUE(eventually([&] { return runtime.waiting_thread_count() == 0; }, 20s));
    }
    const std::size_t before = thread_count();

    // More prompts nobody answers than the pool has threads, and twice as many runs against the
    // silent server, one of them a streamed run that a cancel will end.
    const std::size_t asking = pool + 1;
    const std::size_t silent_runs = 2 * pool;
    std::vector<Sent*> waiting;
    for (std::size_t i = 0; i < asking; ++i)
        waiting.push_back(&run_on("asks"));
    for (std::size_t i = 0; i < silent_runs; ++i)
        waiting.push_back(&run_on("silent"));
    Sent& streamed = start("snippet_run", {{"runId", "held-run"},
                                           {"serverId", "silent"},
                                           {"command", "true"},
                                           {"onEvent", "held-chan"}});
    ASSERT_TRUE(eventually(
        [&] { return silent.accepted() == static_cast<int>(1 + silent_runs + 1); }, 30s));
    ASSERT_TRUE(eventually([&] { return prompt_ids().size() == 1 + asking; }, 30s));
    // Each waiting call has a thread of its own.
    EXPECT_GE(runtime.waiting_thread_count(), asking + silent_runs + 1);
    EXPECT_GE(thread_count(), before + asking + silent_runs + 1);

    // The page's other calls each answer meanwhile.
    auto settings = call("settings_get");
    EXPECT_TRUE(settings.ok) << settings.text;
    EXPECT_TRUE(settings.value.is_object()) << settings.text;
    auto lock_state = call("app_lock_state");
    EXPECT_TRUE(lock_state.ok) << lock_state.text;
    EXPECT_EQ(lock_state.value["locked"], false) << lock_state.text;
    const std::string keys = "typed\n";
    const std::string typed_base64 =
        base64::encode(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size(), true);
    auto typed = call("pty_write", {{"sessionId", "cat-1"}, {"data", typed_base64}});
    EXPECT_TRUE(typed.ok) << typed.text;
    EXPECT_TRUE(eventually([&] { return echoed().find("typed") != std::string::npos; }, 20s));
    auto cancelled = call("snippet_cancel", {{"runId", "held-run"}});
    EXPECT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_EQ(cancelled.value, true) << cancelled.text;
    auto summary = streamed.wait(30s);
    ASSERT_TRUE(summary) << "the cancelled run did not end";
    EXPECT_TRUE(summary->ok) << summary->json;
    EXPECT_EQ(json::parse(summary->json)["termination"], "cancelled") << summary->json;
    // ...while every prompt still waits for its person: nothing of the above waited for them.
    for (std::size_t i = 0; i < asking; ++i)
        EXPECT_FALSE(answered(*waiting[i])) << "asking run " << i;

    end_waits();
    for (Sent* s : waiting)
        ASSERT_TRUE(s->wait(60s));
    // The waiting lane gives its threads back.
    EXPECT_TRUE(eventually([&] { return runtime.waiting_thread_count() == 0; }, 20s));
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }, 20s))
        << thread_count() << " threads, " << before << " before";
}

}  // namespace
}  // namespace klv::test
