#pragma once
// Local time: the one place that knows time zones (the system's zoneinfo through the date
// library, since g++ 12 has no tz database). Instants are UTC time points; a local date and time
// is the wall clock's reading written as seconds since 1970-01-01 00:00 of that wall clock.
//
// Module klv_local_time (src/base/local_time/): the one time-zone helper over the system's zoneinfo
// (g++ 12 has no tz database): `local_time::Zone`, `zone(name)`, `local_zone()` (TZ without a
// leading ":" when the database has it, else the system's setting, else UTC; read once; a TZ naming
// no zone is one WARN), `offset_at`, `to_local`, `from_local` (once, twice with both instants, or
// never); `local_time::testing::set_local_zone`, `read_local_zone`. Above the log so that it can
// say a TZ names no zone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace klv::local_time {

using Instant = std::chrono::sys_seconds;
// A reading of a wall clock, counted like an instant but meaning no particular instant.
struct LocalSeconds {
    std::chrono::seconds since_epoch{0};
    bool operator==(const LocalSeconds&) const = default;
    auto operator<=>(const LocalSeconds&) const = default;
};

// A time zone of the system's database, or UTC when none could be read.
class Zone {
  public:
    Zone() = default;  // UTC
    explicit Zone(const date::time_zone* tz) : tz_(tz) {}
    std::string name() const;
    const date::time_zone* tz() const { return tz_; }
    bool operator==(const Zone&) const = default;

  private:
    const date::time_zone* tz_ = nullptr;
};

// The zone of that name ("Europe/Berlin"), or nothing when the database has none.
std::optional<Zone> zone(std::string_view name);

// This computer's zone: the one TZ names (a leading ":" dropped) when the database has it, else
// the system's setting (/etc/localtime, /etc/timezone), else UTC. Read once per process; a TZ that
// names no zone (a POSIX rule string) is said once in the log.
const Zone& local_zone();

// The zone's offset from UTC at the instant.
std::chrono::seconds offset_at(const Zone& zone, Instant at);
// The wall clock's reading at the instant.
LocalSeconds to_local(const Zone& zone, Instant at);

// When a wall-clock reading occurs: once, twice (clocks set back; earlier first) or never
// (clocks set forward over it).
struct Occurrence {
    enum class Kind { once, twice, never };
    Kind kind = Kind::once;
    Instant first{};
    Instant second{};  // only for twice
};
Occurrence from_local(const Zone& zone, LocalSeconds local);

namespace testing {
// Reads the local zone from the environment and the system again, as local_zone() does once.
Zone read_local_zone();
// Makes local_zone() answer `zone` from now on.
void set_local_zone(const Zone& zone);
}  // namespace testing

}  // namespace klv::local_time
