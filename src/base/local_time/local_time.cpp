#include "base/local_time/local_time.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>

#include <date/tz.h>
#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"

namespace klv::local_time {

namespace {

std::optional<Zone> locate(std::string_view name) {
    if (name.empty()) return std::nullopt;
    try {
        return Zone(date::locate_zone(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Zone> system_zone() {
    try {
        return Zone(date::current_zone());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::mutex& zone_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Zone>& chosen() {
    static std::optional<Zone> z;
    return z;
}

}  // namespace

std::string Zone::name() const {
    return tz_ ? std::string(tz_->name()) : std::string("UTC");
}

std::optional<Zone> zone(std::string_view name) {
    return locate(name);
}

namespace testing {

Zone read_local_zone() {
    const char* env = std::getenv("TZ");
    std::string_view tz = env ? env : "";
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (auto z = locate(tz)) return *z;
    const Zone fallback = system_zone().value_or(Zone());
    if (!tz.empty())
        startup_report::warn(
            fmt::format("local time: TZ={} names no time zone; using {}", env, fallback.name()));
    return fallback;
}

void set_local_zone(const Zone& zone) {
    std::lock_guard lock(zone_mutex());
    chosen() = zone;
}

}  // namespace testing

const Zone& local_zone() {
    std::lock_guard lock(zone_mutex());
    if (!chosen()) chosen() = testing::read_local_zone();
    return *chosen();
}

std::chrono::seconds offset_at(const Zone& zone, Instant at) {
    if (!zone.tz()) return std::chrono::seconds(0);
    return zone.tz()->get_info(at).offset;
}

LocalSeconds to_local(const Zone& zone, Instant at) {
    return LocalSeconds{at.time_since_epoch() + offset_at(zone, at)};
}

Occurrence from_local(const Zone& zone, LocalSeconds local) {
    if (!zone.tz()) return {Occurrence::Kind::once, Instant(local.since_epoch), {}};
    const date::local_seconds reading{local.since_epoch};
    const date::local_info info = zone.tz()->get_info(reading);
    switch (info.result) {
        case date::local_info::unique:
            return {Occurrence::Kind::once, Instant(local.since_epoch - info.first.offset), {}};
        case date::local_info::ambiguous:
            return {Occurrence::Kind::twice, Instant(local.since_epoch - info.first.offset),
                    Instant(local.since_epoch - info.second.offset)};
        default:
            return {Occurrence::Kind::never, {}, {}};
    }
}

}  // namespace klv::local_time
