#pragma once
// The requests to the account service that one pull or push sends ahead: each goes out on a
// thread of the pull's own while the caller works on the answer before it (opening and storing
// a pulled page, recording a pushed batch's outcomes), so that the round trip is spent while this
// side works instead of after it. The database is still never locked across a request: the
// thread touches only the client, whose connection pool is shared across threads. At most one
// request is out at a time, and the owner waits for it before it goes on or returns, so one pull
// or push never has two requests of its own in flight.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/threads.hpp"

namespace klv::team_sync {

template <class Reply>
class RequestsAhead {
  public:
    RequestsAhead() = default;
    RequestsAhead(const RequestsAhead&) = delete;
    RequestsAhead& operator=(const RequestsAhead&) = delete;
    ~RequestsAhead() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Sends `request` on the thread, made on the first send; nothing when no thread can be had
    // (take() then says so and the caller sends the request itself). Whatever was sent before
    // and not taken is waited for and dropped first.
    void send(std::function<Reply()> request) {
        (void)take();
        if (!thread_.joinable()) {
            auto thread = threads::spawn("team-ahead", [this] { serve(); });
            if (!thread) return;
            thread_ = std::move(*thread);
        }
        {
            std::lock_guard lock(mutex_);
            request_ = std::move(request);
            sent_ = true;
        }
        changed_.notify_all();
    }

    // The reply of the request sent last, once it has ended; none when nothing is out.
    std::optional<Reply> take() {
        std::unique_lock lock(mutex_);
        if (!sent_) return std::nullopt;
        changed_.wait(lock, [&] { return reply_.has_value(); });
        sent_ = false;
        return std::exchange(reply_, std::nullopt);
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || request_; });
            // A request not yet taken up when the owner goes is never sent.
            if (quit_) return;
            auto request = std::exchange(request_, std::nullopt);
            lock.unlock();
            Reply reply = (*request)();
            lock.lock();
            reply_.emplace(std::move(reply));
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::function<Reply()>> request_;  // sent, not yet taken up by the thread
    std::optional<Reply> reply_;                     // answered, not yet taken
    bool sent_ = false;                              // a request is out or answered
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace klv::team_sync
