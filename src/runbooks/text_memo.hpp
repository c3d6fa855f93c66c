#pragma once
// What a preview worked out from one text of one step (a rendered command judged destructive or
// not, a condition parsed, a template rendered), kept for the next preview. A save of a one-line
// change previews every other step exactly as the last save did; the functions remembered here
// are pure, so the same bytes get the same answer. The key is the text itself, never a digest of
// it, so two different texts never share an answer. The memo is bounded: once it holds
// `max_entries` texts or `max_bytes` of them it is emptied whole and fills again.
//
// Each memo has one mutex, held only to look up or to store; the answer is worked out outside
// it, and nothing else is locked while it is held, so it has no place in any lock order.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace klv::runbooks {

template <class V>
class TextMemo {
  public:
    TextMemo(std::size_t max_entries, std::size_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    TextMemo(const TextMemo&) = delete;
    TextMemo& operator=(const TextMemo&) = delete;

    // The answer remembered for `key`, else `work(key)`, remembered. Two threads may both work
    // out a new key's answer; they find the same one.
    template <class Work>
    V get(std::string_view key, Work&& work) {
        if (auto known = find(key)) return std::move(*known);
        V value = std::forward<Work>(work)(key);
        put(key, value);
        return value;
    }

    std::optional<V> find(std::string_view key) const {
        std::lock_guard lock(mutex_);
        if (const auto it = map_.find(key); it != map_.end()) return it->second;
        return std::nullopt;
    }

    // Keeps the answer for `key`; a text longer than the byte bound is not kept.
    void put(std::string_view key, const V& value) {
        if (key.size() > max_bytes_) return;
        std::lock_guard lock(mutex_);
        if (map_.contains(key)) return;
        if (map_.size() >= max_entries_ || bytes_ + key.size() > max_bytes_) {
            map_.clear();
            bytes_ = 0;
        }
        map_.try_emplace(std::string(key), value);
        bytes_ += key.size();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map_;
    std::size_t bytes_ = 0;
};

}  // namespace klv::runbooks
