#pragma once
// A dispatcher over a real AppState (a SQLite file in a temporary folder), its own runtime and a
// table of small commands, with calls whose replies can be awaited.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

struct Sent {
    bool handled = false;
    std::shared_ptr<std::promise<dispatch::Outcome>> promise;
    std::future<dispatch::Outcome> reply;
    std::shared_ptr<std::atomic<int>> replies;

    // The reply, or nothing when none came within the wait.
    std::optional<dispatch::Outcome> wait(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return reply.get();
    }
};

inline dispatch::Call make_call(std::string name, nlohmann::json args, Sent& sent,
                                std::string window = "main") {
    sent.promise = std::make_shared<std::promise<dispatch::Outcome>>();
    sent.reply = sent.promise->get_future();
    sent.replies = std::make_shared<std::atomic<int>>(0);
    return dispatch::Call{std::move(name), std::move(args), std::move(window),
                          [promise = sent.promise, count = sent.replies](dispatch::Outcome o) {
                              if (count->fetch_add(1) == 0) promise->set_value(std::move(o));
                          }};
}

// A real AppState over a freshly opened database file.
inline std::shared_ptr<AppState> open_app_state(const TempDir& dir) {
    auto connection = database::open(dir.path());
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().display());
    if (!connection) return nullptr;
    return std::make_shared<AppState>(std::move(*connection), true);
}

inline void set_locked(AppState& state, bool locked) {
    state.app_lock.status()->locked = locked;
}

}  // namespace klv::test
