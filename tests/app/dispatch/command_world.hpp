#pragma once
// The page's side of the real dispatcher for command tests: a real AppState on a SQLite file
// (unlocked and registered), the lock gate over the commands a test registers, and calls whose
// replies are awaited and read back as JSON and as the exact text sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string text;  // the reply exactly as sent

    // The parts of a DomainError reply.
    std::string code() const { return value.is_object() ? value.value("code", "") : ""; }
    std::string message() const { return value.is_object() ? value.value("message", "") : ""; }
    std::string field() const {
        return value.is_object() && value.contains("context") ? value["context"].value("field", "")
                                                              : "";
    }
};

class DispatchTest : public ::testing::Test {
  protected:
    // Opens the AppState in db_dir, unlocked, and registers it.
    void open_state() {
        state = open_app_state(db_dir);
        ASSERT_TRUE(state);
        set_locked(*state, false);
        registry.manage(state);
    }
    // The dispatcher over `table`, behind the lock gate.
    void serve(dispatch::CommandTable table) {
        dispatcher = std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime);
        gate = dispatch::locked_gate(dispatcher);
    }
    // A call as the page makes it, through the gate; `direct` skips the gate and reaches the
    // handler's own checks.
    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                bool direct = false) {
        Sent sent;
        auto c = make_call(name, std::move(args), sent);
        EXPECT_TRUE(direct ? (*dispatcher)(std::move(c)) : gate(std::move(c))) << name;
        auto outcome = sent.wait(reply_limit);
        EXPECT_TRUE(outcome.has_value()) << name << ": no reply";
        if (!outcome) return {};
        return Answer{outcome->ok, nlohmann::json::parse(outcome->json), outcome->json};
    }

    // How long a call may take before the test gives up on its reply.
    std::chrono::milliseconds reply_limit = std::chrono::seconds(30);
    TempDir db_dir;
    dispatch::StateRegistry registry;
    std::shared_ptr<AppState> state;
    dispatch::Runtime runtime{2};
    std::shared_ptr<dispatch::Dispatcher> dispatcher;
    dispatch::CallHandler gate;
};

}  // namespace klv::test
