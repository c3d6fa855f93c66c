// The transfer commands behind the real dispatcher and lock gate, over a real AppState: the
// watcher and its events on a manual clock (one watcher for many starts, one last event, a freed
// slot filled before the next tick, the payload's member order), and against a loopback sshd
// with SFTP the start, wait, retry, cancel, chmod and list commands with their refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/clock.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "support/audit_trail.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "transfers/commands/transfer_commands.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every "transfer-jobs" event's payload text, in order. A test may have a sender held: `hold`
// runs before the event is recorded, on the sender's thread.
struct Events {
    std::mutex lock;
    std::vector<std::string> payloads;
    std::function<void(const nlohmann::json&)> hold;
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        if (name == commands::transfers::kEvent) {
            std::function<void(const nlohmann::json&)> h;
            {
                std::lock_guard g(lock);
                h = hold;
            }
            if (h) h(nlohmann::json::parse(payload));
            std::lock_guard g(lock);
            payloads.push_back(std::move(payload));
        }
        return {};
    }};
    void hold_with(std::function<void(const nlohmann::json&)> h) {
        std::lock_guard g(lock);
        hold = std::move(h);
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return payloads.size();
    }
    nlohmann::json last() {
        std::lock_guard g(lock);
        return nlohmann::json::parse(payloads.back());
    }
};

class TransferCommands : public test::DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        test::audit_into(state);
        connect_server::install_connect_checks({
            .access = [](database::Connection&, models::Server&, const std::vector<std::string>&,
                         connect_server::GrantCapability) -> std::expected<void, DomainError> {
                return {};
            },
            .key_files = {},
        });
    }
    void TearDown() override {
        // The registry keeps the manager: its exit step is what ends the watcher.
        if (manager) manager->shutdown();
        manager.reset();
        EXPECT_TRUE(
            test::eventually([] { return !commands::transfers::testing::watcher_running(); }, 10s));
        connect_server::install_connect_checks({});
    }
    void serve_transfers(std::shared_ptr<TransferManager> m) {
        manager = std::move(m);
        manager->set_self(manager);
        registry.manage(manager);
        dispatch::CommandTable table;
        commands::transfers::register_commands(table);
        serve(std::move(table));
    }
    void add_server(const std::string& id, std::uint16_t port, const std::string& user,
                    const std::string& key) {
        auto c = state->db.lock();
        auto r = c->exec(fmt::format(
            "INSERT INTO servers (id, name, host, port, username, auth_type, private_key_path, "
            "created_at, updated_at) VALUES ('{0}', '{0}', '127.0.0.1', {1}, '{2}', 'key', '{3}', "
            "'x', 'x')",
            id, port, user, key));
        ASSERT_TRUE(r) << r.error().display();
    }
    nlohmann::json download(const std::string& server, const std::string& from,
                            const fs::path& to) {
        return {{"request",
                 {{"server_id", server},
                  {"direction", "download"},
                  {"source", from},
                  {"destination", to.string()},
                  {"recursive", false},
                  {"verify", false}}}};
    }

    std::shared_ptr<TransferManager> manager;
    test::TempDir local;
};

// A launch that registers a worker whose thread ends when the test releases it.
struct HeldWorkers {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<std::latch>> gates;
    std::vector<std::string> launched;

    TransferManager::LaunchJob launch() {
        return [this](TransferManager& m, const QueuedTransfer& q) -> Status {
            auto gate = std::make_shared<std::latch>(1);
            SftpWorker w;
            w.cancel = std::make_shared<std::atomic<bool>>(false);
            w.transferred = std::make_shared<std::atomic<std::uint64_t>>(0);
            w.total = std::make_shared<std::atomic<std::uint64_t>>(kTotalUnknown);
            w.slot = std::make_shared<WorkerSlot>();
            w.thread = std::thread([gate, slot = w.slot, wake = m.wake()] {
                gate->wait();
                {
                    std::lock_guard g(slot->lock);
                    slot->result = Check{};
                }
                slot->done.store(true);
                wake->notify();
            });
            {
                std::lock_guard wg(m.workers_lock);
                m.workers.insert_or_assign(q.id, std::move(w));
            }
            std::lock_guard g(lock);
            gates[q.id] = gate;
            launched.push_back(q.id);
            return {};
        };
    }
    void release(const std::string& id) {
        std::lock_guard g(lock);
        gates.at(id)->count_down();
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return launched.size();
    }
};

class Watcher : public TransferCommands {
  protected:
    void SetUp() override {
        TransferCommands::SetUp();
        auto m = std::make_shared<TransferManager>();
        m->set_clock(clock);
        m->set_launch_job(held.launch());
        serve_transfers(m);
        add_server("s1", 22, "u", "/nonexistent");
    }
    void TearDown() override {
        for (const auto& id : held.launched)
            held.release(id);
        TransferCommands::TearDown();
    }
    std::string start(const std::string& name) {
        auto a = call("transfer_start", download("s1", "/srv/" + name, local.path() / name));
        EXPECT_TRUE(a.ok) << a.text;
        return a.value.value("id", "");
    }

    clock::testing::ManualClock clock;
    HeldWorkers held;
    Events events;
};

TEST_F(Watcher, OneWatcherSendsAnEventPerTickAndOneLastOneWhenNothingIsActive) {
    const auto a = start("a");
    const auto b = start("b");
    EXPECT_EQ(events.count(), 2u);  // one per start
    EXPECT_TRUE(commands::transfers::testing::watcher_running());
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(500ms);
    ASSERT_TRUE(test::eventually([&] { return events.count() >= 3; }, 10s)) << events.count();
    EXPECT_EQ(events.count(), 3u);
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(clock.waiters(), 1u);  // still one watcher

    // Both end between ticks: the watcher refreshes at once but sends nothing before the tick.
    held.release(a);
    held.release(b);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard g(manager->jobs_lock);
            return manager->jobs.at(a).status == "completed" &&
                   manager->jobs.at(b).status == "completed";
        },
        10s));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(events.count(), 3u);

    clock.advance(500ms);
    ASSERT_TRUE(
        test::eventually([&] { return !commands::transfers::testing::watcher_running(); }, 10s));
    EXPECT_EQ(events.count(), 4u);
    for (const auto& job : events.last())
        EXPECT_EQ(job["status"], "completed");
    clock.advance(500ms);
    clock.advance(500ms);
    EXPECT_EQ(events.count(), 4u);
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST_F(Watcher, AFreedSlotStartsTheNextQueuedJobBeforeTheTick) {
    std::vector<std::string> ids;
    for (const auto* name : {"1", "2", "3", "4"})
        ids.push_back(start(name));
    EXPECT_EQ(held.count(), 3u);  // three slots per server
    const auto sent = events.count();
    ASSERT_TRUE(clock.await_waiters(1));
    held.release(ids[0]);
    ASSERT_TRUE(test::eventually([&] { return held.count() == 4; }, 10s));
    EXPECT_EQ(events.count(), sent);  // the clock has not moved: no event yet
}

TEST_F(Watcher, AJobStartedWhileTheWatcherHandsOverIsStillWatched) {
    const auto a = start("a");
    ASSERT_TRUE(clock.await_waiters(1));
    held.release(a);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard g(manager->jobs_lock);
            return manager->jobs.at(a).status == "completed";
        },
        10s));
    ASSERT_TRUE(clock.await_waiters(1));

    // The tick's event shows nothing active: the watcher is held while it sends it, which is
    // where it starts to hand over, and a second job starts then.
    std::atomic<bool> sending{false};
    std::latch started(1);
    std::atomic<bool> once{false};
    events.hold_with([&](const nlohmann::json& jobs) {
        const bool idle = std::none_of(jobs.begin(), jobs.end(), [](const auto& j) {
            return j["status"] == "queued" || j["status"] == "running";
        });
        if (!idle || once.exchange(true)) return;
        sending.store(true);
        started.wait();
    });
    clock.advance(500ms);
    ASSERT_TRUE(test::eventually([&] { return sending.load(); }, 10s));
    const auto b = start("b");
    events.hold_with({});
    started.count_down();

    // One watcher goes on with the new job: its ticks still send events, and its end gives the
    // last one.
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_TRUE(commands::transfers::testing::watcher_running());
    const auto sent = events.count();
    clock.advance(500ms);
    ASSERT_TRUE(test::eventually([&] { return events.count() > sent; }, 10s));
    held.release(b);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard g(manager->jobs_lock);
            return manager->jobs.at(b).status == "completed";
        },
        10s));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(clock.waiters(), 1u);
    clock.advance(500ms);
    ASSERT_TRUE(
        test::eventually([&] { return !commands::transfers::testing::watcher_running(); }, 10s));
    const auto last = events.last();
    ASSERT_EQ(last.size(), 2u);
    for (const auto& job : last)
        EXPECT_EQ(job["status"], "completed");
}

TEST_F(Watcher, TheEventListsJobsNewestFirstWithTheirMembersInOrder) {
    const auto first = start("a");
    clock.advance(1s);  // a later start time
    const auto second = start("b");
    std::string payload;
    {
        std::lock_guard g(events.lock);
        payload = events.payloads.back();
    }
    EXPECT_EQ(payload, records::write(manager->snapshot()));
    const auto parsed = nlohmann::ordered_json::parse(payload);
    ASSERT_EQ(parsed.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "server_id", "direction", "source", "destination", "recursive",
                        "status", "total_bytes", "transferred_bytes", "progress_percent",
                        "started_at", "ended_at", "error", "transport", "verify", "sha256"}));
    (void)first;
    (void)second;
}

// The copies the application makes for itself (the editors' reads and saves) run in the same
// queue but are neither in the list nor in the event; the operator's own jobs are.
TEST_F(Watcher, TheApplicationsOwnCopiesAreLeftOutOfTheList) {
    const auto shown = start("a");
    models::Server server;
    server.id = "s1";
    server.name = "s1";
    server.host = "127.0.0.1";
    server.username = "u";
    TransferRequest own;
    own.server_id = "s1";
    own.direction = TransferDirection::download;
    own.source = "/srv/app.log";
    own.destination = (local.path() / "scratch-copy").string();
    own.listed = false;
    auto job = manager->start(server, own);
    ASSERT_TRUE(job) << job.error().display();
    commands::transfers::track_transfers(*manager);
    const auto ids = [](const nlohmann::json& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs)
            out.push_back(j.value("id", ""));
        return out;
    };
    const auto listed = call("transfer_jobs_list", nlohmann::json::object());
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(ids(listed.value), std::vector<std::string>{shown});
    EXPECT_EQ(ids(events.last()), std::vector<std::string>{shown});
    // Still queued and run like any other.
    EXPECT_EQ(manager->snapshot().size(), 2u);
    EXPECT_EQ(held.count(), 2u);
}

TEST_F(Watcher, CancelOfAQueuedJobEndsItAtOnceAndItNeverStarts) {
    std::vector<std::string> ids;
    for (const auto* name : {"1", "2", "3", "4"})
        ids.push_back(start(name));
    auto a = call("transfer_cancel", {{"id", ids[3]}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(a.value.is_null());
    const auto listed = events.last();
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const auto& j) { return j["id"] == ids[3]; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ((*it)["status"], "cancelled");
    EXPECT_TRUE((*it)["ended_at"].is_string());
    held.release(ids[0]);
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(held.count(), 3u);
    // Unknown ids and final jobs change nothing and still answer null.
    for (const auto& id : {std::string("no-such-job"), ids[3]}) {
        auto again = call("transfer_cancel", {{"id", id}});
        EXPECT_TRUE(again.ok && again.value.is_null()) << again.text;
    }
}

TEST_F(Watcher, CancelAndTheListAnswerWhileMoreWaitsArePendingThanThePoolHasThreads) {
    std::vector<std::string> ids;
    for (const auto* name : {"1", "2", "3"})
        ids.push_back(start(name));
    // Two waits per job: six, against a pool of two.
    std::vector<std::unique_ptr<test::Sent>> waits;
    for (int round = 0; round < 2; ++round)
        for (const auto& id : ids) {
            waits.push_back(std::make_unique<test::Sent>());
            ASSERT_TRUE(gate(test::make_call("transfer_wait", {{"id", id}}, *waits.back())));
        }
    auto listed = call("transfer_jobs_list");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value.size(), 3u);
    for (const auto& id : ids) {
        auto cancelled = call("transfer_cancel", {{"id", id}});
        EXPECT_TRUE(cancelled.ok) << cancelled.text;
    }
    for (auto& w : waits) {
        auto outcome = w->wait(reply_limit);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->ok);
        EXPECT_EQ(nlohmann::json::parse(outcome->json).value("message", ""),
                  "the transfer was cancelled");
    }
}

TEST_F(Watcher, EveryStateChangingCommandIsRefusedWhileLocked) {
    test::set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"transfer_start", download("s1", "/srv/a", local.path() / "a")},
             {"transfer_retry", {{"id", "x"}}},
             {"transfer_cancel", {{"id", "x"}}},
             {"transfer_wait", {{"id", "x"}}},
             {"transfer_chmod", {{"serverId", "s1"}, {"remotePath", "/a"}, {"mode", "755"}}}}) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.code(), "app.locked") << name;
        if (name != "transfer_cancel") {
            auto direct = call(name, args, true);  // the command's own check
            EXPECT_EQ(direct.code(), "app.locked") << name;
        }
    }
    EXPECT_EQ(held.count(), 0u);
    EXPECT_TRUE(manager->snapshot().empty());
}

// ---- against a loopback sshd ----

class OnAServer : public TransferCommands {
  protected:
    void SetUp() override {
        TransferCommands::SetUp();
        fs::create_directories(store.path() / "kh");
        host_identity::testing::forget_path();
        ASSERT_TRUE(host_identity::init(store.path() / "kh" / "known_hosts"));
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        test::write_file(store.path() / "kh" / "known_hosts",
                         fmt::format("[127.0.0.1]:{} {}", sshd.port(), key), 0600);
        fs::copy_file(sshd.user_key(), store.path() / "id");
        fs::permissions(store.path() / "id", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        add_server("s1", sshd.port(), sshd.user(), (store.path() / "id").string());
        auto m = std::make_shared<TransferManager>();
        m->set_clock(clock);
        serve_transfers(m);
    }
    void TearDown() override {
        TransferCommands::TearDown();
        host_identity::testing::forget_path();
    }
    test::Sshd sshd;
    test::TempDir store;
    test::TempDir remote;
    clock::testing::SteppingClock clock;
    Events events;
};

TEST_F(OnAServer, StartWaitListRetryAndTheirRefusals) {
    const std::string missing = (remote.path() / "later.txt").string();
    auto started = call("transfer_start", download("s1", missing, local.path()));
    ASSERT_TRUE(started.ok) << started.text;
    const std::string failed_id = started.value["id"];
    auto waited = call("transfer_wait", {{"id", failed_id}});
    EXPECT_EQ(waited.code(), "remote.operation_failed");
    EXPECT_FALSE(waited.message().empty());

    auto completed_retry = call("transfer_retry", {{"id", "no-such-job"}});
    EXPECT_EQ(completed_retry.code(), "validation.invalid_value");
    EXPECT_EQ(completed_retry.field(), "id");
    EXPECT_EQ(completed_retry.message(), "transfer no-such-job is no longer in the transfer list");

    // The file appears; Retry takes the failed job's place and completes.
    test::write_file(missing, "now here\n");
    auto retried = call("transfer_retry", {{"id", failed_id}});
    ASSERT_TRUE(retried.ok) << retried.text;
    const std::string new_id = retried.value["id"];
    EXPECT_NE(new_id, failed_id);
    auto done = call("transfer_wait", {{"id", new_id}});
    EXPECT_TRUE(done.ok && done.value.is_null()) << done.text;
    EXPECT_EQ(test::read_file(local.path() / "later.txt"), "now here\n");

    auto listed = call("transfer_jobs_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);  // the failed job is gone
    EXPECT_EQ(listed.value[0]["id"], new_id);
    EXPECT_EQ(listed.value[0]["status"], "completed");
    EXPECT_EQ(listed.value[0]["transport"], "sftp");

    auto again = call("transfer_retry", {{"id", new_id}});
    EXPECT_EQ(again.field(), "id");
    EXPECT_EQ(again.message(),
              "only a failed or cancelled transfer can be retried (this one is completed)");
    auto gone = call("transfer_wait", {{"id", failed_id}});
    EXPECT_EQ(gone.code(), "remote.operation_failed");
    EXPECT_EQ(gone.message(), "the transfer is no longer tracked");

    auto multiplexing = call("transfer_multiplexing");
    EXPECT_TRUE(multiplexing.ok && multiplexing.value == false) << multiplexing.text;

    // A failed job whose server was deleted meanwhile stays in the list when Retry cannot load
    // its server.
    TransferJob orphan = manager->snapshot().front();
    orphan.id = "11111111-2222-4333-8444-555555555555";
    orphan.server_id = "deleted-server";
    orphan.status = "failed";
    orphan.error = "lost";
    manager->restore_retry(orphan);
    auto refused = call("transfer_retry", {{"id", orphan.id}});
    EXPECT_FALSE(refused.ok);
    std::lock_guard g(manager->jobs_lock);
    ASSERT_TRUE(manager->jobs.contains(orphan.id));
    EXPECT_EQ(manager->jobs.at(orphan.id), orphan);
}

TEST_F(OnAServer, ChmodTakesThreeOrFourOctalDigitsOverSftpAndTheShell) {
    test::Sshd shell_only({.sftp_subsystem = std::nullopt});
    {
        const auto path = store.path() / "kh" / "known_hosts";
        test::write_file(
            path,
            test::read_file(path) + fmt::format("[127.0.0.1]:{} {}", shell_only.port(),
                                                test::read_file(shell_only.dir() / "hostkey.pub")),
            0600);
        fs::copy_file(shell_only.user_key(), store.path() / "id2");
        fs::permissions(store.path() / "id2", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        add_server("s2", shell_only.port(), shell_only.user(), (store.path() / "id2").string());
    }
    const fs::path file = remote.path() / "f";
    test::write_file(file, "x");
    for (const auto& [server, mode, perms] :
         std::vector<std::tuple<std::string, std::string, fs::perms>>{
             {"s2", "0751", fs::perms(0751)}, {"s2", "604", fs::perms(0604)}}) {
        auto a = call("transfer_chmod",
                      {{"serverId", server}, {"remotePath", file.string()}, {"mode", mode}});
        EXPECT_TRUE(a.ok) << mode << ": " << a.text;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, perms) << mode;
    }
    auto shell_missing = call(
        "transfer_chmod",
        {{"serverId", "s2"}, {"remotePath", (remote.path() / "none").string()}, {"mode", "644"}});
    EXPECT_EQ(shell_missing.code(), "remote.operation_failed");
    EXPECT_NE(shell_missing.message().find("No such file"), std::string::npos)
        << shell_missing.message();
    struct Case {
        std::string mode;
        std::optional<fs::perms> result;  // none: refused
    } cases[] = {{"755", fs::perms(0755)}, {"0640", fs::perms(0640)}, {"75", std::nullopt},
                 {"07555", std::nullopt},  {"758", std::nullopt},     {"7a5", std::nullopt}};
    for (const auto& c : cases) {
        auto a = call("transfer_chmod",
                      {{"serverId", "s1"}, {"remotePath", file.string()}, {"mode", c.mode}});
        if (c.result) {
            EXPECT_TRUE(a.ok) << c.mode << ": " << a.text;
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, *c.result) << c.mode;
        } else {
            EXPECT_EQ(a.code(), "remote.operation_failed") << c.mode;
            EXPECT_EQ(a.message(), "chmod mode must be a 3- or 4-digit octal value") << c.mode;
        }
    }
    auto missing = call(
        "transfer_chmod",
        {{"serverId", "s1"}, {"remotePath", (remote.path() / "none").string()}, {"mode", "644"}});
    EXPECT_EQ(missing.code(), "remote.operation_failed");
    EXPECT_TRUE(missing.message().starts_with(
        fmt::format("cannot change the permissions of {}: ", (remote.path() / "none").string())))
        << missing.message();
}

}  // namespace
}  // namespace klv
