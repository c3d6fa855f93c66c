#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::telemetry {

namespace {

constexpr std::string_view kCatalogText =
#include "telemetry/catalog.inc"
    ;

constexpr std::string_view kInstalledAt = "telemetry.installed_at";
constexpr std::string_view kFirstConnection = "telemetry.first_connection";

Rules read_rules(const nlohmann::json& object) {
    Rules out;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string())
            out[key] = Rule{value.get<std::string>()};
        else
            out[key] = Rule{value.get<std::vector<std::string>>()};
    }
    return out;
}

Catalog parse_catalog() {
    try {
        const auto doc = nlohmann::json::parse(kCatalogText);
        Catalog c;
        c.max_seconds = doc.at("max_seconds").get<std::uint64_t>();
        c.context = read_rules(doc.at("context"));
        for (const auto& [name, rules] : doc.at("events").items())
            c.events[name] = read_rules(rules);
        return c;
    } catch (const nlohmann::json::exception&) {
        panic("embedded telemetry allowlist must be valid JSON");
    }
}

bool version_text(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 40) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '+' || c == '-';
    });
}

bool seconds_value(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= catalog().max_seconds;
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= catalog().max_seconds;
    }
    return false;
}

bool matches(const Rule& rule, const nlohmann::json& v) {
    if (const auto* values = std::get_if<std::vector<std::string>>(&rule.allowed)) {
        if (!v.is_string()) return false;
        return std::find(values->begin(), values->end(), v.get_ref<const std::string&>()) !=
               values->end();
    }
    const auto& kind = std::get<std::string>(rule.allowed);
    if (kind == "seconds") return seconds_value(v);
    if (kind == "version") return version_text(v);
    return false;
}

}  // namespace

const Catalog& catalog() {
    static const Catalog c = parse_catalog();
    return c;
}

std::string_view catalog_text() {
    return kCatalogText;
}

std::optional<std::string> check_shape(const Rules& rules, const nlohmann::json& properties) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : properties.items())
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
        if (!rules.contains(key))
            return fmt::format("telemetry property {} is not allowlisted", key);
    for (const auto& [key, rule] : rules) {
        const auto found = properties.find(key);
        if (found == properties.end()) return fmt::format("telemetry property {} is missing", key);
        if (!matches(rule, *found))
            return fmt::format("telemetry property {} has a value that is not allowed", key);
    }
    return std::nullopt;
}

std::optional<std::string> validate(std::string_view name, const nlohmann::json& properties) {
    const auto& events = catalog().events;
    const auto found = events.find(std::string(name));
    if (found == events.end()) return fmt::format("telemetry event {} is not allowlisted", name);
    return check_shape(found->second, properties);
}

bool enabled(sqlite::Connection& c) {
    auto settings = database::load_settings(c);
    return settings && settings->telemetry_enabled;
}

Status record(sqlite::Connection& c, std::string_view name, const nlohmann::json& properties) {
    if (!properties.is_object()) return fail("telemetry properties must be an object");
    if (auto refused = validate(name, properties)) return fail(*refused);
    if (!enabled(c)) return {};
    auto insert = KLV_TRY(c.prepare(
        "INSERT INTO telemetry_queue (name, properties_json, created_at) VALUES (?1, ?2, ?3)"));
    // nlohmann's objects keep their keys sorted, so the dump is the compact sorted form.
    KLV_TRY(insert.bind(1, name));
    KLV_TRY(insert.bind(2, properties.dump()));
    KLV_TRY(insert.bind(3, time::store_now()));
    KLV_TRY(insert.run());
    return c.exec(fmt::format(
        "DELETE FROM telemetry_queue WHERE id <= (SELECT MAX(id) FROM telemetry_queue) - {}",
        kQueueCap));
}

std::expected<void, std::string> record_from_page(sqlite::Connection& c, std::string_view name,
                                                  const nlohmann::json& properties) {
    const auto as_text = [](const Status& st) -> std::expected<void, std::string> {
        if (!st) return std::unexpected(st.error().display());
        return {};
    };
    if (name != "first_connection_succeeded") return as_text(record(c, name, properties));
    if (!properties.is_object() || !properties.empty())
        return std::unexpected(std::string(name) + " is measured by the app");
    auto first = database::meta_get(c, kFirstConnection);
    if (!first) return std::unexpected(first.error().display());
    if (*first) return {};
    const auto now = time::Clock::now();
    if (auto st = database::meta_set(
            c, kFirstConnection,
            time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero));
        !st)
        return std::unexpected(st.error().display());
    auto installed = database::meta_get(c, kInstalledAt);
    if (!installed) return std::unexpected(installed.error().display());
    if (!*installed) return {};
    const auto since = rfc3339::parse(**installed);
    if (!since) return {};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    const auto max = static_cast<std::int64_t>(catalog().max_seconds);
    seconds = std::clamp<std::int64_t>(seconds, 0, max);
    return as_text(record(c, name, {{"seconds_since_install", seconds}}));
}

void record_runbook_outcome(sqlite::Connection& c, std::string_view outcome) {
    // A refused outcome or telemetry switched off never fails a run.
    (void)record(c, "runbook_run", {{"outcome", std::string(outcome)}});
}

}  // namespace klv::telemetry
