#include "operations/alerts/alert_words.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/try.hpp"
#include "operations/capacity_forecast.hpp"

namespace klv::alert_words {

namespace {

struct Metric {
    std::string_view name;
    std::string_view words;
    std::string_view unit;  // written after the number, with its space
};

constexpr Metric kMetrics[] = {
    {"cpu_percent", "CPU", " %"},
    {"mem_percent", "Memory", " %"},
    {"swap_percent", "Swap", " %"},
    {"load1", "Load (1 min)", ""},
    {"max_disk_percent", "Fullest disk", " %"},
    {"failed_services", "Failed services", ""},
};

const Metric* metric_of(std::string_view name) {
    for (const auto& m : kMetrics)
        if (m.name == name) return &m;
    return nullptr;
}

std::string_view comparison_words(std::string_view comparison) {
    if (comparison == "gt") return "above";
    if (comparison == "gte") return "at or above";
    if (comparison == "lt") return "below";
    if (comparison == "lte") return "at or below";
    if (comparison == "within") return "within";
    return comparison;
}

// A measured value with one decimal, without a trailing ".0": 99.6, 80, 0.4.
std::string one_decimal(double value) {
    if (!std::isfinite(value)) return "unknown";
    const double rounded = std::round(value * 10) / 10;
    if (rounded == std::trunc(rounded)) return fmt::format("{:.0f}", rounded);
    return fmt::format("{:.1f}", rounded);
}

// "45 s", "12 min", "1 h 30 min".
std::string duration(std::int64_t secs) {
    if (secs < 60) return fmt::format("{} s", secs);
    if (secs < 3600) return fmt::format("{} min", secs / 60);
    const std::int64_t rest = secs % 3600;
    if (rest < 60) return fmt::format("{} h", secs / 3600);
    return fmt::format("{} h {} min", secs / 3600, rest / 60);
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string with_server(std::string what, const Firing& f) {
    if (!f.server.empty()) what += fmt::format(" on {}", f.server);
    const std::string reason = trimmed(f.detail);
    if (!reason.empty()) what += ": " + reason;
    return what;
}

}  // namespace

std::string count(std::uint64_t n, std::string_view one, std::string_view many) {
    if (n == 1) return fmt::format("1 {}", one);
    if (many.empty()) return fmt::format("{} {}s", n, one);
    return fmt::format("{} {}", n, many);
}

std::string say(const Firing& f) {
    const std::string threshold = capacity_forecast::shortest(f.threshold);
    if (const Metric* m = metric_of(f.metric)) {
        return with_server(
            fmt::format("{} {} {}{} (now {}{})", m->words, comparison_words(f.comparison),
                        threshold, m->unit, one_decimal(f.value), m->unit),
            f);
    }
    if (f.metric == "disk_full_days") {
        return with_server(
            fmt::format("Disk {} full in about {:.1f} days ({} confidence; rule: within {} days)",
                        f.subject, f.value, f.confidence.empty() ? "unknown" : f.confidence,
                        threshold),
            f);
    }
    if (f.metric == "host_unreachable") {
        return with_server(
            fmt::format("Unreachable after {} in a row",
                        count(std::uint64_t(std::max(0.0, f.value)), "failed check")),
            f);
    }
    if (f.metric == "host_recovered") {
        return with_server("Reachable again", f) +
               fmt::format(" after {} and {}", duration(std::int64_t(std::max(0.0, f.value))),
                           count(f.failed_checks, "failed check"));
    }
    if (f.metric == "check_failed") {
        return with_server(fmt::format("Check \"{}\" failed {} in a row", f.subject,
                                       count(std::uint64_t(std::max(0.0, f.value)), "time")),
                           f);
    }
    if (f.metric == "tls_certificate") {
        return with_server(fmt::format("TLS certificate of {}", f.subject), f);
    }
    return with_server(fmt::format("{} {} {} (now {})", f.metric, comparison_words(f.comparison),
                                   threshold, one_decimal(f.value)),
                       f);
}

Result<std::string> server_name(sqlite::Connection& c, std::string_view server_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT name FROM servers WHERE id=?1"));
    KLV_TRY(stmt.bind(1, server_id));
    if (KLV_TRY(stmt.step())) {
        std::string name = trimmed(stmt.column_view(0));
        if (!name.empty()) return name;
    }
    return std::string(server_id);
}

}  // namespace klv::alert_words
