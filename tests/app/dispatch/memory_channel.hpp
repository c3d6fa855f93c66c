#pragma once
// An in-memory stand-in for the window shell's channels, for tests of streaming commands without
// a window: it records each frame whole with its kind, and can be closed or made full as a page
// that has gone or stopped pulling would leave it (a full channel refuses `try_send_frame` at
// once and holds `send_frame` until it has room again or is closed).

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/channel.hpp"

namespace klv::test {

class MemoryChannel : public dispatch::OutputChannel {
  public:
    MemoryChannel(std::string id, std::string label)
        : id_(std::move(id)), label_(std::move(label)) {}

    const std::string& id() const override { return id_; }
    const std::string& label() const { return label_; }
    Status send_frame(dispatch::FrameKind kind, std::string_view body) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !full_; });
        return push(kind, body);
    }
    Status try_send_frame(dispatch::FrameKind kind, std::string_view body) override {
        std::lock_guard lock(mutex_);
        if (full_ && !closed_) return fail("channel " + id_ + " is full");
        return push(kind, body);
    }
    // While full, the page takes nothing more.
    void set_full(bool full) {
        std::lock_guard lock(mutex_);
        full_ = full;
        changed_.notify_all();
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::vector<std::pair<dispatch::FrameKind, std::string>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The JSON frames, parsed.
    std::vector<nlohmann::json> messages() const {
        std::vector<nlohmann::json> out;
        for (auto& [kind, body] : frames())
            if (kind == dispatch::FrameKind::json) out.push_back(nlohmann::json::parse(body));
        return out;
    }
    // Waits until `condition` holds over the messages, or `limit` passes.
    bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                  std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::vector<nlohmann::json> parsed;
            for (auto& [kind, body] : frames_)
                if (kind == dispatch::FrameKind::json)
                    parsed.push_back(nlohmann::json::parse(body));
            return condition(parsed);
        });
    }

    // Waits until `condition` holds over the frames (and whether the channel is closed).
    bool wait_frames(
        const std::function<bool(const std::vector<std::pair<dispatch::FrameKind, std::string>>&,
                                 bool closed)>& condition,
        std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(frames_, closed_); });
    }

  private:
    Status push(dispatch::FrameKind kind, std::string_view body) {
        if (closed_) return fail("channel " + id_ + " is closed");
        frames_.emplace_back(kind, std::string(body));
        changed_.notify_all();
        return {};
    }

    std::string id_;
    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<dispatch::FrameKind, std::string>> frames_;
    bool closed_ = false;
    bool full_ = false;
};

// The opener state over memory channels; it keeps every channel it opened, by id, and refuses
// an id still open as the shell does.
struct MemoryChannels {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MemoryChannel>> opened;

    std::shared_ptr<dispatch::ChannelOpener> opener() {
        auto o = std::make_shared<dispatch::ChannelOpener>();
        o->open = [this](std::string_view label,
                         std::string_view id) -> Result<std::shared_ptr<dispatch::OutputChannel>> {
            std::lock_guard lock(mutex);
            auto& slot = opened[std::string(id)];
            if (slot && !slot->closed())
                return std::unexpected(Error("channel id in use", "errno", EEXIST));
            slot = std::make_shared<MemoryChannel>(std::string(id), std::string(label));
            return slot;
        };
        return o;
    }
    std::shared_ptr<MemoryChannel> get(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = opened.find(id);
        return it == opened.end() ? nullptr : it->second;
    }
};

}  // namespace klv::test
