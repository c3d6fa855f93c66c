#pragma once
// Anonymous usage events: the built-in catalogue of what may be reported, the checks every
// event passes against it, and the queue in the local database that the sender empties. Nothing
// outside the catalogue can be queued, and nothing is queued while telemetry is off. The caller
// holds the database lock for every call that takes the connection.
//
// Module klv_telemetry (src/telemetry/): usage statistics (`telemetry::`): the catalogue
// `catalog.json` embedded at build time and parsed once (`catalog`, `catalog_text`; a broken one
// panics with "embedded telemetry allowlist must be valid JSON"), `Rule`, `validate`,
// `check_shape`, `enabled`, `record` (the newest 1000 kept, nothing while off), `record_from_page`
// (the first connection measured once), `record_runbook_outcome` (the runbook engine's recorder,
// set by start-up); the sender that posts the queue (`telemetry_sender.hpp`).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::telemetry {

// A property's rule: the allowed string values, or a kind ("seconds" or "version").
struct Rule {
    std::variant<std::vector<std::string>, std::string> allowed;
};
using Rules = std::map<std::string, Rule>;

struct Catalog {
    std::uint64_t max_seconds = 0;
    Rules context;
    std::map<std::string, Rules> events;
};

// Parsed once on first use; a catalogue that does not parse ends the process.
const Catalog& catalog();
// The embedded text, as the page's "What is sent" reads it.
std::string_view catalog_text();

// "telemetry event {name} is not allowlisted", or check_shape's refusal.
std::optional<std::string> validate(std::string_view name, const nlohmann::json& properties);
// Extra properties, then missing ones and values not allowed, each in key order.
std::optional<std::string> check_shape(const Rules& rules, const nlohmann::json& properties);

// The stored setting; an unreadable one counts as off.
bool enabled(sqlite::Connection& c);

// Checks and queues the event (nothing while telemetry is off), keeping the newest 1000.
Status record(sqlite::Connection& c, std::string_view name, const nlohmann::json& properties);

// The page's report: "first_connection_succeeded" takes no properties and is measured here once
// per installation; every other event goes through `record`. The text of a refusal.
std::expected<void, std::string> record_from_page(sqlite::Connection& c, std::string_view name,
                                                  const nlohmann::json& properties);

// The runbook engine's outcome ("runbook_run"), for its recorder hook.
void record_runbook_outcome(sqlite::Connection& c, std::string_view outcome);

inline constexpr std::size_t kQueueCap = 1000;

}  // namespace klv::telemetry
