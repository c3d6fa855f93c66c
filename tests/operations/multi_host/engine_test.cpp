// The engine's own failure paths, with a host command the test supplies: a fault inside one
// host's work, a first store that fails, and a run id that is already active.

#include "operations/multi_host/engine.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace klv::multi_host {
namespace {

models::Server server(const std::string& id) {
    models::Server s;
    s.id = id;
    s.name = id;
    s.environment = "staging";
    return s;
}

MultiHostRequest request(std::string id, std::vector<std::string> ids) {
    MultiHostRequest r;
    r.run_id = std::move(id);
    r.server_ids = std::move(ids);
    r.command = "uname -n";
    r.concurrency = 2;
    return r;
}

bool registered(const std::string& id) {
    auto reg = control_registry();
    return reg.runs.contains(id);
}

const Progress kStore = [](const operations::MultiHostRun&, std::string_view) -> Status {
    return {};
};

TEST(MultiHostEngine, AFaultStaysWithItsHost) {
    EngineOptions options;
    options.run_host = [](const models::Server& s, std::string_view, const child_cancel::Flag&,
                          std::chrono::seconds) -> models::CommandOutput {
        if (s.id == "boom") throw std::runtime_error("worker fault");
        return {"ok\n", "", 0, true};
    };
    const std::vector<models::Server> servers = {server("a"), server("boom"), server("c")};
    auto run =
        execute(request("fault", {"a", "boom", "c"}), servers, kStore, clock::system(), options);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->status, "partial");
    EXPECT_TRUE(run->results[0].output.success);
    EXPECT_EQ(run->results[1].output.stderr_text, kPanicMessage);
    EXPECT_EQ(run->results[1].output.exit_code, -1);
    EXPECT_TRUE(run->results[2].output.success);
    EXPECT_FALSE(registered("fault"));
}

TEST(MultiHostEngine, AFailingFirstStoreContactsNoHost) {
    std::atomic<int> contacted{0};
    EngineOptions options;
    options.run_host = [&](const models::Server&, std::string_view, const child_cancel::Flag&,
                           std::chrono::seconds) -> models::CommandOutput {
        ++contacted;
        return {"", "", 0, true};
    };
    const Progress broken = [](const operations::MultiHostRun&, std::string_view) -> Status {
        return fail("disk full");
    };
    auto run = execute(request("store", {"a"}), {server("a")}, broken, clock::system(), options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().display(), "disk full");
    EXPECT_EQ(contacted.load(), 0);
    EXPECT_FALSE(registered("store"));
    // The id is free again.
    EXPECT_TRUE(execute(request("store", {"a"}), {server("a")}, kStore, clock::system(), options));
}

TEST(MultiHostEngine, AnActiveIdIsRefusedWithoutDisturbingItsRun) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    EngineOptions options;
    options.run_host = [&](const models::Server&, std::string_view, const child_cancel::Flag&,
                           std::chrono::seconds) -> models::CommandOutput {
        started.set_value();
        released.wait();
        return {"", "", 0, true};
    };
    auto first = std::async(std::launch::async, [&] {
        return execute(request("same", {"a"}), {server("a")}, kStore, clock::system(), options);
    });
    started.get_future().wait();
    auto second = execute(request("same", {"a"}), {server("a")}, kStore);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), kActiveMessage);
    release.set_value();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->status, "success");
}

}  // namespace
}  // namespace klv::multi_host
