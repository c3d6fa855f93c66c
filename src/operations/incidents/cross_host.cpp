#include "operations/incidents/cross_host.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "audit_log/text.hpp"
#include "operations/diagnostics/clock.hpp"
#include "operations/diagnostics/probe.hpp"
#include "operations/incidents/events.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"
#include "policy/catalog/rfc3339.hpp"

namespace klv::cross_host {
namespace {

// Wide enough for any sum or difference of two 64-bit values.
__extension__ using i128 = __int128;

struct Source {
    std::string_view name;
    std::string_view kind;
    std::string_view command;
};

constexpr std::string_view kJournalPrefix =
    "command -v journalctl >/dev/null 2>&1 || { echo 'journalctl: command not found'; exit 127; "
    "}; O=short-unix; journalctl -o short-unix -n 0 >/dev/null 2>&1 || O=short-iso; ";

constexpr std::array<Source, 3> kSources = {{
    {"journal", "journal",
     "journalctl -p err --since \"@$1\" --until \"@$2\" -o \"$O\" --no-pager -n 200"},
    {"restarts", "restart",
     "journalctl _PID=1 + _TRANSPORT=kernel --since \"@$1\" --until \"@$2\" -o \"$O\" "
     "--no-pager | grep -E 'Scheduled restart job|scheduling restart|kernel: Linux version ' | "
     "tail -n 200"},
    {"containers", "container",
     "command -v docker >/dev/null 2>&1 || { echo 'docker: command not found'; exit 127; }; "
     "docker events --since \"$1\" --until \"$2\" --filter type=container --filter event=start "
     "--filter event=restart --filter event=die --filter event=oom --filter event=health_status "
     "--format '{{.TimeNano}} {{.Actor.Attributes.name}} {{with "
     ".Actor.Attributes.exitCode}}{{.}}{{else}}-{{end}} {{.Action}}' | tail -n 200"},
}};

std::int64_t epoch_seconds(Time t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t epoch_ms(Time t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::int64_t> narrow(i128 v) {
    if (v > std::numeric_limits<std::int64_t>::max() ||
        v < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

// "%Y-%m-%dT%H:%M:%S%z": journalctl's short-iso time, whose zone is "+hhmm" (also read: "Z",
// "+hh" and "+hh:mm", as strptime's %z takes them).
std::optional<std::int64_t> iso_ms(std::string_view s) {
    const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2),
               mi = digits(s, 14, 2), se = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (*h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y),
                                           std::chrono::month(static_cast<unsigned>(*mo)),
                                           std::chrono::day(static_cast<unsigned>(*d))};
    if (!date.ok()) return std::nullopt;
    const auto zone = s.substr(19);
    int offset_min = 0;
    if (zone != "Z") {
        if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
        const auto zh = digits(zone, 1, 2);
        if (!zh) return std::nullopt;
        int zm = 0;
        if (zone.size() == 5) {
            const auto m = digits(zone, 3, 2);
            if (!m) return std::nullopt;
            zm = *m;
        } else if (zone.size() == 6 && zone[3] == ':') {
            const auto m = digits(zone, 4, 2);
            if (!m) return std::nullopt;
            zm = *m;
        } else if (zone.size() != 3) {
            return std::nullopt;
        }
        if (*zh > 23 || zm > 59) return std::nullopt;
        offset_min = (*zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset_min * 60;
    return secs * 1000;
}

// Seconds with an optional fraction, as journalctl's short-unix prints them.
std::optional<std::int64_t> unix_ms(std::string_view s) {
    const auto dot = s.find('.');
    const auto whole = s.substr(0, dot);
    if (!all_digits(whole)) return std::nullopt;
    const auto seconds = script_text::parse_i64(whole);
    if (!seconds) return std::nullopt;
    std::int64_t ms = 0;
    if (dot != std::string_view::npos) {
        const auto fraction = s.substr(dot + 1);
        int taken = 0;
        for (; taken < 3 && static_cast<std::size_t>(taken) < fraction.size(); ++taken) {
            const char c = fraction[static_cast<std::size_t>(taken)];
            if (c < '0' || c > '9') break;
            ms = ms * 10 + (c - '0');
        }
        for (; taken < 3; ++taken)
            ms *= 10;
    }
    return narrow(static_cast<i128>(*seconds) * 1000 + ms);
}

std::string cleaned(std::string_view text, std::size_t limit) {
    return audit_log::text::clean_text(std::string(text), limit).value_or("");
}

bool skipped(std::string_view line) {
    return script_text::trim(line).empty() || line.starts_with("-- ") ||
           script_text::trim_start(line).size() != line.size();
}

std::string_view state_of(std::optional<std::int32_t> status, std::size_t lines) {
    if (!status) return "stopped";
    switch (*status) {
        case 0:
            return lines >= kSourceLineLimit ? "limited" : "ok";
        case 124:
            return "timed_out";
        case 127:
            return "unavailable";
        default:
            return "failed";
    }
}

}  // namespace

Outcome<std::vector<std::string>> servers(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    if (out.empty() || out.size() > kServerLimit)
        return std::unexpected(DomainError::validation(
            "serverIds", fmt::format("pick 1 to {} servers", kServerLimit)));
    return out;
}

std::string script(Time from, Time to, Time now) {
    std::string s =
        "if command -v timeout >/dev/null 2>&1; then T='timeout 15'; else T=; fi\n"
        "echo '@@CHECK clock@@'\n"
        "date -u +%s.%N\n"
        "printf '\\n@@DONE clock %s@@\\n' \"$?\"\n"
        "N=$(date -u +%s)\n";
    s += fmt::format("D=$((N - {}))\n", epoch_seconds(now));
    s += fmt::format("F=$(({} + D - 120))\n", epoch_seconds(from));
    s += fmt::format("U=$(({} + D + 120))\n", epoch_seconds(to));
    s += "if [ \"$U\" -gt \"$N\" ]; then U=$N; fi\n";
    for (const auto& source : kSources) {
        const std::string command = source.kind == "container"
                                        ? std::string(source.command)
                                        : std::string(kJournalPrefix) + std::string(source.command);
        s += fmt::format("echo '@@CHECK {}@@'\n", source.name);
        s += fmt::format("$T sh -c {} klv \"$F\" \"$U\" </dev/null 2>&1\n", shell::quote(command));
        s += fmt::format("printf '\\n@@DONE %s %s@@\\n' {} \"$?\"\n", source.name);
    }
    return s;
}

HostResult failure(std::string server_id, std::string_view message) {
    HostResult r;
    r.report.server_id = std::move(server_id);
    r.report.error = audit_log::text::clean_text(std::string(message), incidents::kSummaryLimit)
                         .value_or("no answer");
    return r;
}

std::optional<ServerLine> journal_line(std::string_view line, std::string_view verdict) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto time_text = line.substr(0, space);
    std::optional<std::int64_t> at;
    if (time_text.find('T') != std::string_view::npos) {
        at = iso_ms(time_text);
        if (!at)
            if (const auto t = rfc3339::parse(time_text)) at = epoch_ms(*t);
    } else {
        at = unix_ms(time_text);
    }
    if (!at) return std::nullopt;
    return ServerLine{*at, std::string(script_text::trim(line.substr(space + 1))),
                      std::string(verdict)};
}

std::optional<ServerLine> container_line(std::string_view line) {
    std::array<std::string_view, 3> parts;
    std::string_view rest = line;
    for (auto& part : parts) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        part = rest.substr(0, space);
        rest = rest.substr(space + 1);
    }
    const auto action = script_text::trim(rest);
    const auto nanos = script_text::parse_i64(parts[0]);
    if (!nanos || action.empty()) return std::nullopt;
    const auto& name = parts[1];
    const auto& code = parts[2];
    ServerLine out;
    out.at_ms = *nanos / 1000000;
    out.text = code == "-" ? fmt::format("{}: {}", name, action)
                           : fmt::format("{}: {} (exit {})", name, action, code);
    if (action == "start" || action == "health_status: healthy")
        out.verdict = "ok";
    else if (action == "restart")
        out.verdict = "warn";
    else
        out.verdict = "fail";
    return out;
}

HostResult read_host(std::string server_id, std::string_view output, std::string_view errors,
                     std::optional<std::int64_t> clock_mark_ms, std::int64_t from_ms,
                     std::int64_t to_ms) {
    if (output.find("@@CHECK clock@@") == std::string_view::npos)
        return failure(std::move(server_id), script_text::trim(errors));
    const auto sections = diagnostics_probe::parse(output, diagnostics_probe::Fences::strict);

    HostResult r;
    r.report.server_id = server_id;
    for (const auto& s : sections) {
        if (s.id != "clock" || s.exit_code != 0) continue;
        const auto remote = diagnostic_recipes::catalog::remote_epoch_ms(s.output);
        if (remote && clock_mark_ms)
            r.report.clock_offset_ms =
                narrow(static_cast<i128>(*remote) - static_cast<i128>(*clock_mark_ms));
        break;
    }
    const i128 correction = r.report.clock_offset_ms.value_or(0);

    for (const auto& source : kSources) {
        SourceReport report{std::string(source.name), "stopped", 0, std::nullopt};
        const diagnostics_probe::CheckOutput* section = nullptr;
        for (const auto& s : sections)
            if (s.id == source.name) {
                section = &s;
                break;
            }
        if (section == nullptr) {
            r.report.sources.push_back(std::move(report));
            continue;
        }
        std::size_t n = 0;
        script_text::for_each_line(section->output, [&](std::string_view line) {
            if (skipped(line)) return;
            const auto read = source.kind == "container"
                                  ? container_line(line)
                                  : journal_line(line, source.kind == "journal" ? "fail" : "warn");
            if (!read) {
                if (!report.message)
                    report.message = audit_log::text::clean_text(std::string(line), 200);
                return;
            }
            ++n;
            const auto moved = narrow(static_cast<i128>(read->at_ms) - correction);
            if (!moved || *moved < from_ms || *moved > to_ms) return;
            IncidentEvent e;
            e.id = fmt::format("{}:{}:{}", source.name, server_id, n);
            e.kind = std::string(source.kind);
            e.at = incidents::stamp(incidents::time_of_ms(*moved));
            e.server_id = server_id;
            e.summary = cleaned(read->text, incidents::kSummaryLimit);
            e.verdict = read->verdict;
            r.events.push_back(std::move(e));
            ++report.events;
        });
        report.state = std::string(state_of(section->exit_code, n));
        // A source that ended well but gave nothing to read, only its own words (journalctl's "No
        // journal files were found.", or Docker's daemon down behind the pipeline's tail), did
        // not collect: it says what happened instead of "ok" with nothing.
        if (report.state == "ok" && n == 0 && report.message) report.state = "failed";
        r.report.sources.push_back(std::move(report));
    }
    return r;
}

CrossHostView view(Time from, Time to, std::vector<HostReport> hosts,
                   const std::vector<IncidentEvent>& events) {
    CrossHostView out;
    out.from = incidents::stamp(from);
    out.to = incidents::stamp(to);
    out.timeline = incidents::timeline(events);
    for (auto& entry : out.timeline) {
        entry.server_clock_offset_ms.reset();
        if (entry.kind != "journal" && entry.kind != "restart" && entry.kind != "container")
            continue;
        if (!entry.server_id) continue;
        for (const auto& host : hosts) {
            if (host.server_id != *entry.server_id) continue;
            if (host.clock_offset_ms && (*host.clock_offset_ms >= kFlaggedOffsetMs ||
                                         *host.clock_offset_ms <= -kFlaggedOffsetMs))
                entry.server_clock_offset_ms = host.clock_offset_ms;
            break;
        }
    }
    if (out.timeline.size() > kTimelineLimit) {
        out.omitted = out.timeline.size() - kTimelineLimit;
        out.timeline.resize(kTimelineLimit);
    }
    out.hosts = std::move(hosts);
    return out;
}

}  // namespace klv::cross_host
