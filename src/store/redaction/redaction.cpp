#include "store/redaction/redaction.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/threads.hpp"

namespace klv::redaction {
namespace {

struct State {
    std::shared_timed_mutex lock;
    Registry registry;
};
State& state() {
    static State* s = new State();  // never destroyed: threads may redact during exit
    return *s;
}

std::atomic<bool> g_preload_pending{false};
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
};
Gate& gate() {
    static Gate* g = new Gate();
    return *g;
}
std::atomic<long long> g_preload_limit_ms{20'000};

// Adds a value under the write lock; returns true when it was new.
bool add_locked(Registry& r, std::string_view value, const std::string_view* reference) {
    auto [it, inserted] = r.holders.try_emplace(std::string(value));
    if (reference != nullptr)
        it->second.references.emplace(*reference);
    else
        it->second.pinned = true;
    if (!inserted) return false;
    auto pos = std::find_if(r.values.begin(), r.values.end(),
                            [&](const std::string& v) { return v.size() < value.size(); });
    r.values.insert(pos, std::string(value));
    r.matcher.reset();
    return true;
}

std::string mask_ranges(std::string_view text,
                        std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    std::size_t i = 0;
    while (i < ranges.size()) {
        std::size_t start = ranges[i].first;
        std::size_t end = ranges[i].second;
        for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
            end = std::max(end, ranges[i].second);
        out.append(text.substr(cursor, start - cursor));
        out.append(kMask);
        cursor = end;
    }
    out.append(text.substr(cursor));
    return out;
}

}  // namespace

void register_secret(std::string_view value) {
    if (value.size() < kMinSecretLen) return;
    auto w = write_registry();
    add_locked(w.registry, value, nullptr);
}

void register_secrets(const std::vector<std::string>& values) {
    auto w = write_registry();
    for (const std::string& v : values)
        if (v.size() >= kMinSecretLen) add_locked(w.registry, v, nullptr);
}

void register_vault_secret(std::string_view reference, std::string_view value) {
    if (value.size() < kMinSecretLen) return;
    auto w = write_registry();
    add_locked(w.registry, value, &reference);
}

void forget_vault_secret(std::string_view reference, std::string_view value) {
    auto w = write_registry();
    Registry& r = w.registry;
    auto it = r.holders.find(std::string(value));
    if (it == r.holders.end()) return;
    it->second.references.erase(std::string(reference));
    if (!it->second.references.empty() || it->second.pinned) return;
    r.holders.erase(it);
    r.values.erase(std::find(r.values.begin(), r.values.end(), value));
    r.matcher.reset();
}

std::shared_ptr<const Matcher> matcher() {
    {
        auto r = read_registry();
        if (r.registry.values.empty()) return nullptr;
        if (r.registry.matcher) return r.registry.matcher;
    }
    auto w = write_registry();
    Registry& r = w.registry;
    if (r.values.empty()) return nullptr;
    if (!r.matcher) {
        try {
            r.matcher = std::make_shared<const Matcher>(r.values);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not build the redaction matcher: %s\n", e.what());
            return nullptr;
        }
    }
    return r.matcher;
}

std::string redact_now(std::string_view text) {
    auto m = matcher();
    if (!m) return redact_by_scan(text);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    m->for_each_match(text, [&](std::size_t s, std::size_t e) {
        ranges.emplace_back(s, e);
        return true;
    });
    if (ranges.empty()) return std::string(text);
    return mask_ranges(text, ranges);
}

std::string redact(std::string_view text) {
    wait_for_preload();
    return redact_now(text);
}

std::string redact_by_scan(std::string_view text) {
    auto r = read_registry();
    std::string out(text);
    for (const std::string& v : r.registry.values) {
        std::size_t pos = out.find(v);
        if (pos == std::string::npos) continue;
        std::string next;
        std::size_t cursor = 0;
        for (; pos != std::string::npos; pos = out.find(v, cursor)) {
            next.append(out, cursor, pos - cursor);
            next.append(kMask);
            cursor = pos + v.size();
        }
        next.append(out, cursor);
        out = std::move(next);
    }
    return out;
}

std::optional<std::string> try_redact_now(std::string_view text,
                                          std::chrono::milliseconds patience) {
    State& s = state();
    std::shared_lock lock(s.lock, std::defer_lock);
    if (!lock.try_lock_for(patience)) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (s.registry.matcher) {
        s.registry.matcher->for_each_match(text, [&](std::size_t a, std::size_t b) {
            ranges.emplace_back(a, b);
            return true;
        });
    } else {
        for (const std::string& v : s.registry.values)
            for (std::size_t pos = text.find(v); pos != std::string_view::npos;
                 pos = text.find(v, pos + 1))
                ranges.emplace_back(pos, pos + v.size());
    }
    if (ranges.empty()) return std::string(text);
    return mask_ranges(text, ranges);
}

bool contains_known_secret(std::string_view text) {
    wait_for_preload();
    if (auto m = matcher()) return m->any(text);
    auto r = read_registry();
    return std::any_of(
        r.registry.values.begin(), r.registry.values.end(),
        [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

std::size_t partial_secret_suffix_len(std::string_view text) {
    wait_for_preload();
    auto r = read_registry();
    std::size_t answer = 0;
    for (const std::string& v : r.registry.values) {
        std::size_t top = std::min(v.size() - 1, text.size());
        for (std::size_t k = top; k > answer; --k) {
            const bool boundary = (static_cast<unsigned char>(v[k]) & 0xC0) != 0x80;
            if (boundary && text.substr(text.size() - k) == std::string_view(v).substr(0, k)) {
                answer = k;
                break;
            }
        }
    }
    return answer;
}

void begin_preload() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.pending = true;
    }
    g_preload_pending.store(true);
}

void finish_preload() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.pending = false;
    }
    g_preload_pending.store(false);
    g.cv.notify_all();
}

bool preload_pending() {
    return g_preload_pending.load();
}

void wait_for_preload() {
    if (!g_preload_pending.load(std::memory_order_acquire)) return;
    if (threads::current_name() == "main") return;
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_preload_limit_ms.load());
    while (g.pending) {
        if (g.cv.wait_until(lock, deadline) == std::cv_status::timeout && g.pending) {
            g.pending = false;
            g_preload_pending.store(false);
            g.cv.notify_all();
            std::fputs(
                "credential preload is still running; redacting with the secrets loaded so far\n",
                stderr);
        }
    }
}

ReadAccess read_registry() {
    State& s = state();
    return ReadAccess{std::shared_lock(s.lock), s.registry};
}

WriteAccess write_registry() {
    State& s = state();
    return WriteAccess{std::unique_lock(s.lock), s.registry};
}

namespace testing {
void reset() {
    {
        auto w = write_registry();
        w.registry = Registry{};
    }
    finish_preload();
    g_preload_limit_ms.store(20'000);
}
void set_preload_limit(std::chrono::milliseconds limit) {
    g_preload_limit_ms.store(limit.count());
}
}  // namespace testing

}  // namespace klv::redaction
