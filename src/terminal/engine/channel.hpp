#pragma once
// A bounded queue between threads, counted in items: any number of senders, one receiver. The
// queue closes for the receiver once every sender is gone, and for the senders once the
// receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace klv::channel {

enum class SendError { full, disconnected };

template <class T>
struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
};

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room. The item comes back when the receiver is gone.
    std::optional<T> send(T item) {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(
            lock, [&] { return !state_->receiver || state_->items.size() < state_->capacity; });
        if (!state_->receiver) return std::optional<T>(std::move(item));
        state_->items.push_back(std::move(item));
        state_->readable.notify_one();
        return std::nullopt;
    }
    // Never waits; on failure `item` is left as it was.
    std::optional<SendError> try_send(T& item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return SendError::disconnected;
        if (state_->items.size() >= state_->capacity) return SendError::full;
        state_->items.push_back(std::move(item));
        state_->readable.notify_one();
        return std::nullopt;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->readable.notify_all();
        state_.reset();
    }

  private:
    std::shared_ptr<State<T>> state_;
};

enum class RecvStatus { item, closed, timeout };

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver = false;
            left.swap(state_->items);
        }
        state_->writable.notify_all();
    }

    // The next item; nothing once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }
    // As recv, waiting at most `limit`.
    RecvStatus recv_for(std::chrono::milliseconds limit, std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        if (!state_->readable.wait_for(
                lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; }))
            return RecvStatus::timeout;
        out = take(lock);
        return out ? RecvStatus::item : RecvStatus::closed;
    }

  private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return item;
    }
    std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace klv::channel
