#pragma once
// One request to the account service sent on a thread of its own while the caller works on the
// answer before it (opening and storing a pulled page, recording a pushed batch's outcomes), so
// that the round trip is spent while this side works instead of after it. The database is still
// never locked across a request: the request's thread touches only the client, whose connection
// pool is shared across threads. Whoever holds one waits for its request before it goes on or
// returns, so one pull or push never has two requests of its own in flight.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/threads.hpp"

namespace klv::team_sync {

template <class Reply>
class RequestAhead {
  public:
    // Starts `request`; when no thread can be had, nothing is sent and take() says so.
    explicit RequestAhead(std::function<Reply()> request) {
        auto thread = threads::spawn(
            "team-ahead", [this, request = std::move(request)] { reply_.emplace(request()); });
        if (thread) thread_ = std::move(*thread);
    }
    RequestAhead(const RequestAhead&) = delete;
    RequestAhead& operator=(const RequestAhead&) = delete;
    ~RequestAhead() {
        if (thread_.joinable()) thread_.join();
    }

    // The reply, once the request has ended; none when it was never sent (the caller then sends
    // it itself).
    std::optional<Reply> take() {
        if (!thread_.joinable()) return std::nullopt;
        thread_.join();
        return std::move(reply_);
    }

  private:
    std::optional<Reply> reply_;
    std::thread thread_;
};

}  // namespace klv::team_sync
