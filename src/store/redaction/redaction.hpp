#pragma once
// The process-wide memory of secret values and the one place that removes them from text.
// Every value read from or written to the keyring is registered here, and so is every secret
// obtained elsewhere; every text that leaves the backend (log lines, error messages, command
// output, streamed chunks) goes through redact() first.
//
// Because the known values are filled from the keyring at start-up, redact() and the other
// operations marked "waits" first wait, at most 20 s once per process and never on the main
// thread, for the start-up credential preload to finish.
//
// Module klv_redaction (src/store/redaction/): the secret registry, the matcher, masking, the
// start-up preload gate.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/redaction/matcher.hpp"

namespace klv::redaction {

// Six U+2022 bullets (18 bytes); one mask replaces a whole masked stretch.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
// Values shorter than this (in bytes) are never registered and never masked.
inline constexpr std::size_t kMinSecretLen = 4;

struct Holders {
    std::set<std::string> references;  // keyring references the value was registered under
    bool pinned = false;               // registered without a reference: known for good
};

struct Registry {
    std::vector<std::string> values;  // longest first; equal lengths in registration order
    std::unordered_map<std::string, Holders> holders;
    std::shared_ptr<const Matcher> matcher;  // built lazily, dropped when values change
};

void register_secret(std::string_view value);
template <class Range>
void register_secrets(const Range& values);
void register_secrets(const std::vector<std::string>& values);
void register_vault_secret(std::string_view reference, std::string_view value);
// The removal rule of a keyring delete: drops `reference` from the value's holders and forgets
// the value when no reference holds it and it is not pinned.
void forget_vault_secret(std::string_view reference, std::string_view value);

std::string redact(std::string_view text);      // waits
std::string redact_now(std::string_view text);  // never waits (the log writer uses it)
std::string redact_by_scan(std::string_view text);
// For the panic path, which may run while the calling thread itself holds the registry's lock:
// gives up after `patience` instead of waiting for the lock, and returns nothing.
std::optional<std::string> try_redact_now(std::string_view text,
                                          std::chrono::milliseconds patience);
bool contains_known_secret(std::string_view text);  // waits
// Trailing bytes of a pending stream chunk that could begin a known value; a stream reader keeps
// them back until more output arrives.
std::size_t partial_secret_suffix_len(std::string_view text);  // waits

// The start-up credential preload. begin_preload marks it pending (the start-up sequence does so
// once it has listed the stored references); finish_preload ends it and wakes every waiter.
// wait_for_preload is public so that a caller can wait before it takes the database lock: nobody
// should hold the database while it waits up to 20 s.
void begin_preload();
void finish_preload();
void wait_for_preload();
bool preload_pending();

std::shared_ptr<const Matcher> matcher();

struct ReadAccess {
    std::shared_lock<std::shared_timed_mutex> lock;
    const Registry& registry;
};
struct WriteAccess {
    std::unique_lock<std::shared_timed_mutex> lock;
    Registry& registry;
};
ReadAccess read_registry();
WriteAccess write_registry();

// Test seams: forget every value and end any preload; shorten the 20 s preload limit.
namespace testing {
void reset();
void set_preload_limit(std::chrono::milliseconds limit);
}  // namespace testing

template <class Range>
void register_secrets(const Range& values) {
    std::vector<std::string> copy;
    for (const auto& v : values)
        copy.emplace_back(v);
    register_secrets(copy);
}

}  // namespace klv::redaction
