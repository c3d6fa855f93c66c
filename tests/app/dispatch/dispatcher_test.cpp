#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "dispatch_fixture.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using dispatch::Outcome;
using nlohmann::json;

const std::string kStateMissing =
    "state `AppState` for command `settings_get` is not available yet";

// One world per case: a registry, a runtime and the gate over a table of small commands.
class DispatcherTest : public ::testing::Test {
  protected:
    struct World {
        TempDir dir;
        dispatch::StateRegistry registry;
        std::shared_ptr<AppState> state;
        dispatch::Runtime runtime{4};
        dispatch::CallHandler gate;
    };

    void SetUp() override { reset(); }

    void reset() {
        world.reset();
        world = std::make_unique<World>();
        dispatch::CommandTable table;
        table.add("settings_get", [this](AppState&) {
            ++bodies;
            return std::string("settings");
        });
        table.add("app_lock_unlock", [this] {
            ++bodies;
            return std::string("unlock");
        });
        table.add("settings_save", [this](AppState&) {
            ++bodies;
            return true;
        });
        // Allow-listed, but refuses itself while locked, as every handler that must not run
        // locked does.
        table.add("tray_set_labels", [this](AppState& state) -> std::expected<void, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            ++bodies;
            return {};
        });
        table.add("held_command", [this](AppState& state) -> std::expected<int, DomainError> {
            release.wait();
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            ++bodies;
            return 7;
        });
        world->gate = dispatch::locked_gate(std::make_shared<dispatch::Dispatcher>(
            std::move(table), world->registry, &world->runtime));
    }

    void register_state(bool locked) {
        world->state = open_app_state(world->dir);
        ASSERT_TRUE(world->state);
        set_locked(*world->state, locked);
        ASSERT_TRUE(world->registry.manage(world->state));
    }

    AppState& state() { return *world->state; }

    Sent send(std::string name, json args = json::object()) {
        Sent sent;
        sent.handled = world->gate(make_call(std::move(name), std::move(args), sent));
        return sent;
    }

    void TearDown() override {
        if (!released) release_promise.set_value();
        world.reset();
    }

    void let_go() {
        released = true;
        release_promise.set_value();
    }

    std::atomic<int> bodies{0};
    std::promise<void> release_promise;
    std::shared_future<void> release{release_promise.get_future().share()};
    bool released = false;
    std::unique_ptr<World> world;
};

json parsed(const Outcome& o) {
    return json::parse(o.json);
}

void expect_locked_reply(const Sent& sent, const std::optional<Outcome>& reply,
                         const std::string& command) {
    ASSERT_TRUE(sent.handled);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    auto j = parsed(*reply);
    EXPECT_EQ(j["code"], "app.locked");
    EXPECT_EQ(j["retryable"], true);
    EXPECT_EQ(j["message"], std::string(kAppLockedMessage));
    json context = json::object();
    if (!command.empty()) context["command"] = command;
    EXPECT_EQ(j["context"], context);
}

// How each state of the workspace routes a call: to its handler, to app.locked (naming the
// command), or back to the shell as not handled.
enum class Route { Handler, ParameterError, Locked, NotFound };
struct GateCase {
    const char* what;
    enum { NoState, Locked, Unlocked } workspace;
    std::string name;
    Route route;
    std::string success_json = {};
};

TEST_F(DispatcherTest, GateRoutesEachCallByWorkspaceStateAndExactName) {
    const std::vector<GateCase> cases = {
        {"allow-listed before AppState", GateCase::NoState, "app_lock_unlock", Route::Handler,
         "\"unlock\""},
        {"allow-listed needing AppState before it exists", GateCase::NoState, "settings_get",
         Route::ParameterError},
        {"other command before AppState", GateCase::NoState, "settings_save", Route::Locked},
        {"unknown name before AppState", GateCase::NoState, "no_such_command", Route::Locked},
        {"settings_get while locked", GateCase::Locked, "settings_get", Route::Handler,
         "\"settings\""},
        {"settings_save while locked", GateCase::Locked, "settings_save", Route::Locked},
        {"unknown name while locked", GateCase::Locked, "no_such_command", Route::Locked},
        {"upper case of allow-listed while locked", GateCase::Locked, "SETTINGS_GET",
         Route::Locked},
        {"empty name while locked", GateCase::Locked, "", Route::Locked},
        {"settings_save unlocked", GateCase::Unlocked, "settings_save", Route::Handler, "true"},
        {"unknown name unlocked", GateCase::Unlocked, "no_such_command", Route::NotFound},
        {"other letter case", GateCase::Unlocked, "Settings_Save", Route::NotFound},
        {"trailing blank", GateCase::Unlocked, "settings_save ", Route::NotFound},
        {"leading blank", GateCase::Unlocked, " settings_save", Route::NotFound},
        {"beginning of a name", GateCase::Unlocked, "settings_sav", Route::NotFound},
        {"name with a longer tail", GateCase::Unlocked, "settings_saves", Route::NotFound},
        {"embedded NUL", GateCase::Unlocked, std::string("settings_save\0x", 15), Route::NotFound},
        {"empty name unlocked", GateCase::Unlocked, "", Route::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.workspace != GateCase::NoState) register_state(c.workspace == GateCase::Locked);
        int before = bodies;
        Sent sent = send(c.name);
        switch (c.route) {
            case Route::Handler: {
                ASSERT_TRUE(sent.handled);
                auto reply = sent.wait();
                ASSERT_TRUE(reply);
                EXPECT_TRUE(reply->ok) << reply->json;
                EXPECT_EQ(reply->json, c.success_json);
                EXPECT_EQ(bodies, before + 1);
                break;
            }
            case Route::ParameterError: {
                ASSERT_TRUE(sent.handled);
                auto reply = sent.wait();
                ASSERT_TRUE(reply);
                EXPECT_FALSE(reply->ok);
                EXPECT_EQ(parsed(*reply), json(kStateMissing));
                break;
            }
            case Route::Locked:
                expect_locked_reply(sent, sent.wait(), c.name);
                break;
            case Route::NotFound:
                EXPECT_FALSE(sent.handled);
                // The gate never answers an unknown name itself; the shell does.
                EXPECT_FALSE(sent.wait(std::chrono::milliseconds(50)));
                break;
        }
        EXPECT_EQ(*sent.replies, c.route == Route::NotFound ? 0 : 1);
        if (c.route != Route::Handler) {
            EXPECT_EQ(bodies, before);
        }
    }
}

TEST_F(DispatcherTest, RefusalIsAnsweredBeforeTheGateReturns) {
    register_state(true);
    Sent sent = send("settings_save");
    // No task is started for a refused call: the reply is already there.
    ASSERT_EQ(sent.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    expect_locked_reply(sent, sent.reply.get(), "settings_save");

    // A name that is not valid UTF-8 is still answered, not thrown back at the caller.
    Sent odd = send("bad\xff\xfename");
    ASSERT_EQ(odd.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    expect_locked_reply(odd, odd.reply.get(), "bad\xef\xbf\xbd\xef\xbf\xbdname");
}

TEST_F(DispatcherTest, UnlockingMakesEveryCommandReachableAgain) {
    register_state(true);
    Sent refused = send("settings_save");
    expect_locked_reply(refused, refused.wait(), "settings_save");
    set_locked(state(), false);
    auto reply = send("settings_save").wait();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
}

TEST_F(DispatcherTest, RequireUnlockedRefusesWithoutCommandContext) {
    register_state(true);
    // Passes the gate (allow-listed) and is stopped by the handler's own check.
    Sent sent = send("tray_set_labels");
    expect_locked_reply(sent, sent.wait(), "");
    EXPECT_EQ(bodies, 0);

    set_locked(state(), false);
    auto reply = send("tray_set_labels").wait();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->json, "null");
    EXPECT_EQ(bodies, 1);

    EXPECT_TRUE(require_unlocked(state()).has_value());
    set_locked(state(), true);
    auto refused = require_unlocked(state());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "app.locked");
    EXPECT_TRUE(refused.error().context().empty());
}

TEST_F(DispatcherTest, LockEngagedAfterTheGateStillStopsTheHandler) {
    register_state(false);
    Sent sent = send("held_command");
    ASSERT_TRUE(sent.handled);
    set_locked(state(), true);
    let_go();
    expect_locked_reply(sent, sent.wait(), "");
    EXPECT_EQ(bodies, 0);
}

TEST_F(DispatcherTest, ThousandConcurrentCallsDoNotBlockTheCallingThread) {
    register_state(false);
    constexpr int kCalls = 1000;
    std::vector<Sent> sent(kCalls);
    for (auto& s : sent)
        s.handled = world->gate(make_call("held_command", json::object(), s));
    // Every call was taken while all handlers are still held: none has answered.
    for (auto& s : sent) {
        ASSERT_TRUE(s.handled);
        ASSERT_EQ(s.reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    let_go();
    for (auto& s : sent) {
        auto reply = s.wait();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok);
        EXPECT_EQ(reply->json, "7");
    }
    EXPECT_EQ(bodies, kCalls);
}

TEST(DispatcherRuntime, HandlersRunOnNamedRuntimeThreadsNotTheCaller) {
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime(3, "command");
    std::mutex mutex;
    std::set<std::string> names;
    std::set<std::thread::id> ids;
    std::latch all_running(3);
    dispatch::CommandTable table;
    table.add("where_am_i", [&] {
        {
            std::lock_guard lock(mutex);
            names.insert(threads::current_name().value_or(""));
            ids.insert(std::this_thread::get_id());
        }
        all_running.count_down();
        all_running.wait();  // three at a time: the pool really runs in parallel
        return 0;
    });
    dispatch::Dispatcher dispatcher(std::move(table), registry, &runtime);
    std::vector<Sent> sent(3);
    for (auto& s : sent)
        ASSERT_TRUE(dispatcher(make_call("where_am_i", json::object(), s)));
    for (auto& s : sent)
        ASSERT_TRUE(s.wait());
    EXPECT_EQ(names, (std::set<std::string>{"command-1", "command-2", "command-3"}));
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
}

TEST(DispatcherRuntime, SynchronousCommandRunsInlineAndInCallOrder) {
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime(4, "command");
    std::vector<int> seen;
    std::set<std::thread::id> ids;
    dispatch::CommandTable table;
    table.add_synchronous("typed_key", [&](dispatch::Arg<"n", int> n) {
        seen.push_back(*n);
        ids.insert(std::this_thread::get_id());
        return *n;
    });
    table.add("pooled_key", [] { return 0; });
    EXPECT_TRUE(table.synchronous("typed_key"));
    EXPECT_FALSE(table.synchronous("pooled_key"));
    EXPECT_FALSE(table.synchronous("no_such_key"));
    dispatch::Dispatcher dispatcher(std::move(table), registry, &runtime);
    constexpr int kCalls = 500;
    std::vector<Sent> sent(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(dispatcher(make_call("typed_key", json{{"n", i}}, sent[i])));
        // Answered before the dispatcher returned: nothing was queued.
        ASSERT_EQ(sent[i].reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(sent[i].reply.get().json, std::to_string(i));
    }
    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i)
        expected[i] = i;
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});

    // A synchronous body that fails or throws is answered inline too.
    dispatch::CommandTable failing;
    failing.add_synchronous("typed_fail", []() -> std::expected<void, DomainError> {
        return std::unexpected(DomainError::validation("data", "bad"));
    });
    failing.add_synchronous("typed_throw", []() -> int { throw std::runtime_error("boom"); });
    dispatch::Dispatcher second(std::move(failing), registry, &runtime);
    for (const char* name : {"typed_fail", "typed_throw"}) {
        Sent s;
        ASSERT_TRUE(second(make_call(name, json::object(), s)));
        ASSERT_EQ(s.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
        EXPECT_FALSE(s.reply.get().ok) << name;
    }
}

TEST(DispatcherRuntime, DefaultIsTheSharedProcessRuntime) {
    dispatch::StateRegistry registry;
    dispatch::CommandTable table;
    table.add("thread_name", [] { return threads::current_name().value_or(""); });
    dispatch::Dispatcher dispatcher(std::move(table), registry);
    Sent sent;
    ASSERT_TRUE(dispatcher(make_call("thread_name", json::object(), sent)));
    auto reply = sent.wait();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->json.starts_with("\"command-")) << reply->json;
    EXPECT_GE(dispatch::Runtime::shared().thread_count(), 4u);
}

TEST(DispatcherRuntime, RuntimeFinishesQueuedTasksBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        dispatch::Runtime runtime(2);
        for (int i = 0; i < 100; ++i)
            runtime.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

// A pool whose every thread is held by plain commands, beside calls that must answer anyway.
TEST(DispatcherRuntime, BlockingCommandsGetThreadsOfTheirOwnBesideABusyPool) {
    dispatch::StateRegistry registry;
    dispatch::Runtime runtime(2, "command", std::chrono::milliseconds(0));
    constexpr int kWaiting = 12;
    std::latch pool_held(2);
    std::latch all_waiting(kWaiting);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::set<std::string> names;
    dispatch::CommandTable table;
    table.add("hold_the_pool", [&] {
        pool_held.count_down();
        released.wait();
        return 0;
    });
    table.add_blocking("wait_outside", [&] {
        {
            std::lock_guard lock(mutex);
            names.insert(threads::current_name().value_or(""));
        }
        all_waiting.count_down();
        released.wait();
        return 1;
    });
    // Short commands under the names of the lock screen's and of a cancel.
    table.add("app_lock_state", [] { return threads::current_name().value_or(""); });
    table.add_synchronous("snippet_cancel", [] { return true; });
    table.add("servers_list", [] { return 2; });
    dispatch::Dispatcher dispatcher(std::move(table), registry, &runtime);

    std::vector<Sent> held(2);
    for (auto& s : held)
        ASSERT_TRUE(dispatcher(make_call("hold_the_pool", json::object(), s)));
    pool_held.wait();
    std::vector<Sent> waiting(kWaiting);
    for (auto& s : waiting)
        ASSERT_TRUE(dispatcher(make_call("wait_outside", json::object(), s)));
    // Every waiting call runs at once, each on a lane thread of its own, with the pool full.
    all_waiting.wait();
    EXPECT_EQ(names.size(), std::size_t(kWaiting));
    for (const auto& name : names)
        EXPECT_TRUE(name.starts_with("command-wait-")) << name;
    EXPECT_EQ(runtime.waiting_thread_count(), std::size_t(kWaiting));

    Sent lock_state;
    ASSERT_TRUE(dispatcher(make_call("app_lock_state", json::object(), lock_state)));
    auto answered = lock_state.wait();
    ASSERT_TRUE(answered) << "the lock screen's command waited behind the pool";
    EXPECT_TRUE(answered->json.starts_with("\"command-wait-")) << answered->json;
    Sent cancel;
    ASSERT_TRUE(dispatcher(make_call("snippet_cancel", json::object(), cancel)));
    ASSERT_EQ(cancel.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // A short command queues behind the pool, as it should.
    Sent queued;
    ASSERT_TRUE(dispatcher(make_call("servers_list", json::object(), queued)));
    EXPECT_EQ(queued.reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    release.set_value();
    for (auto* group : {&held, &waiting})
        for (auto& s : *group)
            ASSERT_TRUE(s.wait());
    ASSERT_TRUE(queued.wait());
    // With no linger, the lane's threads end with their calls.
    EXPECT_TRUE(
        eventually([&] { return runtime.waiting_thread_count() == 0; }, std::chrono::seconds(20)));
}

TEST(DispatcherRuntime, AnIdleLaneThreadTakesTheNextWaitingTask) {
    dispatch::Runtime runtime(1, "command", std::chrono::seconds(60));
    std::set<std::thread::id> ids;
    for (int i = 0; i < 5; ++i) {
        std::promise<std::thread::id> ran;
        runtime.post_waiting([&] { ran.set_value(std::this_thread::get_id()); });
        ids.insert(ran.get_future().get());
        // The task has returned once the thread lingers again; a task posted before that would
        // rightly get a thread of its own.
        ASSERT_TRUE(eventually([&] { return runtime.idle_waiting_thread_count() == 1; },
                               std::chrono::seconds(20)));
        EXPECT_EQ(runtime.waiting_thread_count(), 1u);
    }
    EXPECT_EQ(ids.size(), 1u);
}

TEST(DispatcherRuntime, AWaitingTaskRunsOnThePoolWhenNoThreadCanStart) {
    dispatch::Runtime runtime(1, "nothread", std::chrono::milliseconds(0));
    threads::testing::fail_spawns_named("nothread-wait-1");
    std::promise<std::string> ran;
    runtime.post_waiting([&] { ran.set_value(threads::current_name().value_or("")); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    threads::testing::fail_spawns_named(std::nullopt);
    EXPECT_EQ(future.get(), "nothread-1");
    EXPECT_EQ(runtime.waiting_thread_count(), 0u);
}

TEST(DispatcherRuntime, RuntimeFinishesWaitingTasksBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        dispatch::Runtime runtime(1);
        for (int i = 0; i < 50; ++i)
            runtime.post_waiting([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
    }
    EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace klv::test
