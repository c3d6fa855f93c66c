#pragma once
// The queues between a hosted session and its worker threads, and what they share. A queue has
// one sending end: dropping it closes the queue, and the worker drains what is left before it
// sees the end. When the worker is gone, later sends fail, so the session learns it and drops
// what it would have sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "remote_desktop/media/records.hpp"

namespace klv::remote_connect::host {

template <class T>
class Mailbox {
  public:
    // False when the receiver is gone or the queue is closed; the item is dropped.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || receiver_gone_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }
    // Waits for the next item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // Without waiting: the next item, or nothing with `closed` telling whether more can come.
    std::optional<T> try_pop(bool& closed) {
        std::lock_guard lock(mutex_);
        closed = closed_ && items_.empty();
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // Returns what was still queued, so that the receiver can account for it.
    std::deque<T> receiver_gone() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        return std::exchange(items_, {});
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// A queue of at most `capacity` items whose sends wait for room.
template <class T>
class BoundedMailbox {
  public:
    explicit BoundedMailbox(std::size_t capacity) : capacity_(capacity) {}
    // Waits while full; false once the receiver is gone.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
        if (receiver_gone_ || closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return item;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    void receiver_gone() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
        room_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// The sending end: closes the queue when dropped.
template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Mailbox<T>> box) : box_(std::move(box)) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            box_ = std::move(other.box_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    bool send(T item) { return box_ && box_->push(std::move(item)); }
    void reset() {
        if (box_) box_->close();
        box_.reset();
    }

  private:
    std::shared_ptr<Mailbox<T>> box_;
};

// Whether the viewer may control this desktop: `epoch` changes with every grant and is 0 while
// control is withdrawn; a batch carries the epoch it arrived under and stops once that is gone.
struct ControlGrant {
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> pending{0};  // input batches queued and not yet taken
};

struct InputEvents {
    std::vector<media::InputEvent> events;
    std::uint64_t grant = 0;
};
struct InputReleaseAll {};
struct InputDisplay {
    media::DisplayInfo display;
};
struct InputFrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using InputCommand = std::variant<InputEvents, InputReleaseAll, InputDisplay, InputFrameSize>;

}  // namespace klv::remote_connect::host
