#include "operations/alerts/alert_words.hpp"

#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "base/try.hpp"
#include "operations/health/collector/capacity_forecast.hpp"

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

std::optional<std::string> said_again(std::string_view metric, double value, double threshold,
                                      std::string_view message, std::string_view server) {
    // The old texts are short and few; one regular expression per form reads them plainly.
    static const std::regex kRule(R"re(([a-z0-9_]+) (gt|gte|lt|lte) \S+ \(current -?[0-9.]+\))re");
    static const std::regex kDisk(
        R"re((.+) forecast full in about [0-9.]+ days \(([a-z]+) confidence, rule: within \S+ days\))re");
    static const std::regex kUnreachable(
        R"re(host unreachable for [0-9]+ checks in a row(: ([\s\S]*))?)re");
    static const std::regex kRecovered(
        R"re(host reachable again, .* after it was reported unreachable)re");
    static const std::regex kCheck(R"re(check "(.*)" failed [0-9]+ times in a row: ([\s\S]*))re");
    static const std::regex kCertificate(
        R"re(TLS certificate of (.+?) (?:expires in ([0-9]{1,9}) days, on (.+)|is not valid: ([\s\S]*)))re");
    // Beyond this length a text is no old form (the reasons they carried were short), and the
    // library's matcher is kept from recursing through a long one.
    if (message.size() > 2000) return std::nullopt;
    const std::string text(message);
    std::smatch m;
    Firing f{.metric = metric, .threshold = threshold, .value = value, .server = server};
    if (metric_of(metric) != nullptr) {
        if (!std::regex_match(text, m, kRule) || m.str(1) != metric) return std::nullopt;
        const std::string comparison = m.str(2);
        f.comparison = comparison;
        return say(f);
    }
    if (metric == "disk_full_days") {
        if (!std::regex_match(text, m, kDisk)) return std::nullopt;
        const std::string mount = m.str(1), confidence = m.str(2);
        f.subject = mount;
        f.confidence = confidence;
        return say(f);
    }
    if (metric == "host_unreachable") {
        if (!std::regex_match(text, m, kUnreachable)) return std::nullopt;
        const std::string why = m.str(2);
        f.detail = why;
        return say(f);
    }
    if (metric == "host_recovered") {
        // The old text never counted the failed checks: the recovery says only how long.
        if (!std::regex_match(text, m, kRecovered)) return std::nullopt;
        return with_server("Reachable again", f) +
               fmt::format(" after {}", duration(std::int64_t(std::max(0.0, value))));
    }
    if (metric == "check_failed") {
        if (!std::regex_match(text, m, kCheck)) return std::nullopt;
        const std::string name = m.str(1), why = m.str(2);
        f.subject = name;
        f.detail = why;
        return say(f);
    }
    if (metric == "tls_certificate") {
        if (!std::regex_match(text, m, kCertificate)) return std::nullopt;
        const std::string what = m.str(1);
        // "… of example.org:443 on web-1: expires in 3 days, on …" is in words already: the old
        // text had nothing between the certificate and what is wrong with it.
        if (what.ends_with(':')) return std::nullopt;
        const std::string state = m[4].matched
                                      ? m.str(4)
                                      : fmt::format("expires in {}, on {}",
                                                    count(std::stoull(m.str(2)), "day"), m.str(3));
        f.subject = what;
        f.detail = state;
        return say(f);
    }
    return std::nullopt;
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
