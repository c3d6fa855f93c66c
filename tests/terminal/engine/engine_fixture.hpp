#pragma once
// What the engine tests share: a sink that records every event a session's output thread hands
// it (thread-safe, with waits on its own conditions), and local programs started through
// spawn_command.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::test {

struct Capture {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;             // every Output event, joined
    std::uint64_t delivered = 0;  // their bytes
    std::optional<std::optional<std::uint32_t>> exit;
    std::optional<std::string> exit_error;
    int on_exit_calls = 0;
    int events_after_exit = 0;

    // Waits until `done` holds (checked under the lock) or `limit` passes.
    bool wait(const std::function<bool(Capture&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(*this); });
    }
    bool wait_for_text(const std::string& what,
                       std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        return wait([&](Capture& c) { return c.text.find(what) != std::string::npos; }, limit);
    }
    bool wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        return wait([](Capture& c) { return c.exit.has_value(); }, limit);
    }
    std::string snapshot() {
        std::lock_guard lock(mutex);
        return text;
    }
    std::uint64_t bytes() {
        std::lock_guard lock(mutex);
        return delivered;
    }
};

inline PtyOutput output_to(const std::shared_ptr<Capture>& capture) {
    PtyOutput output;
    output.sink = [capture](PtyEvent event) {
        std::lock_guard lock(capture->mutex);
        if (capture->exit) ++capture->events_after_exit;
        if (auto* o = std::get_if<PtyOutputEvent>(&event)) {
            capture->text += o->bytes;
            capture->delivered += o->bytes.size();
        } else {
            capture->exit = std::get<PtyExitEvent>(event).code;
            capture->exit_error = std::get<PtyExitEvent>(event).error;
        }
        capture->changed.notify_all();
    };
    output.on_exit = std::make_shared<std::function<void()>>([capture] {
        std::lock_guard lock(capture->mutex);
        ++capture->on_exit_calls;
    });
    return output;
}

inline SpawnSpec shell(std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.cols = cols;
    spec.rows = rows;
    return spec;
}

// Whether a process whose full command line is exactly `args` exists on this machine.
inline bool process_exists(const std::string& args) {
    const auto ps = run_process({"/usr/bin/ps", "-eo", "args="});
    std::size_t start = 0;
    while (start < ps.out.size()) {
        auto end = ps.out.find('\n', start);
        if (end == std::string::npos) end = ps.out.size();
        auto line = ps.out.substr(start, end - start);
        while (!line.empty() && line.front() == ' ')
            line.erase(0, 1);
        if (line == args) return true;
        start = end + 1;
    }
    return false;
}

class Engine : public ::testing::Test {
  protected:
    std::shared_ptr<Capture> start(const std::string& id, SpawnSpec spec) {
        auto capture = std::make_shared<Capture>();
        auto started = pty.spawn_command(id, std::move(spec), output_to(capture));
        EXPECT_TRUE(started) << started.error().display();
        return capture;
    }

    PtyManager pty;
};

}  // namespace klv::test
