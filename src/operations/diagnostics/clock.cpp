#include "operations/diagnostics/clock.hpp"

#include <fmt/format.h>

#include <limits>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

// Wide enough for the difference of any two 64-bit readings.
__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string joined_lines(const std::vector<std::string_view>& ls) {
    std::string out;
    for (std::size_t i = 0; i < ls.size(); ++i) {
        if (i > 0) out += '\n';
        out.append(ls[i]);
    }
    return out;
}

std::string first_or(const std::vector<std::string_view>& ls, std::string_view fallback,
                     std::size_t limit) {
    return catalog::clip_line(ls.empty() ? fallback : ls.front(), limit);
}

// Milliseconds between two readings, whole for any pair of 64-bit values.
i128 difference(std::int64_t a, std::int64_t b) {
    return static_cast<i128>(a) - static_cast<i128>(b);
}

u128 magnitude(i128 v) {
    return v < 0 ? static_cast<u128>(-v) : static_cast<u128>(v);
}

}  // namespace

namespace catalog {

std::optional<std::int64_t> remote_epoch_ms(std::string_view output) {
    const auto line = first_line(output);
    const auto dot = line.find('.');
    const auto seconds = script_text::parse_i64(line.substr(0, dot));
    if (!seconds) return std::nullopt;
    std::int64_t ms = 0;
    if (dot != std::string_view::npos) {
        const auto fraction = line.substr(dot + 1);
        int taken = 0;
        for (std::size_t i = 0; i < fraction.size() && taken < 3; ++i, ++taken) {
            if (fraction[i] < '0' || fraction[i] > '9') break;
            ms = ms * 10 + (fraction[i] - '0');
        }
        for (; taken < 3; ++taken)
            ms *= 10;
    }
    const i128 total = static_cast<i128>(*seconds) * 1000 + ms;
    if (total > std::numeric_limits<std::int64_t>::max() ||
        total < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(total);
}

std::string offset_text(std::int64_t remote_ms, std::int64_t local_ms) {
    const i128 offset = difference(remote_ms, local_ms);
    const u128 tenths = (magnitude(offset) + 50) / 100;
    const auto whole = static_cast<std::uint64_t>(tenths / 10);
    const auto tenth = static_cast<unsigned>(tenths % 10);
    return fmt::format("{}{}.{} s", offset < 0 && tenths > 0 ? '-' : '+', whole, tenth);
}

}  // namespace catalog

Finding judge_clock_offset(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto remote = catalog::remote_epoch_ms(input.output);
    if (!remote) return catalog::unknown_saying(input.output);
    const auto size = magnitude(difference(*remote, input.at_ms));
    const Verdict v = size >= 30000 ? Verdict::fail : size >= 2000 ? Verdict::warn : Verdict::ok;
    return catalog::finding(v, catalog::offset_text(*remote, input.at_ms));
}

Finding judge_time_sync(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    std::vector<std::string> facts;
    const auto kv = catalog::key_values(input.output);
    for (std::string_view key : {"NTP", "NTPSynchronized"}) {
        if (const auto it = kv.find(key); it != kv.end())
            facts.push_back(fmt::format("{}={}", key, it->second));
    }
    for (const auto line : lines(input.output)) {
        const std::string lower = lower_ascii(line);
        if (contains(lower, "synchronized:") || contains(lower, "ntp service:") ||
            contains(lower, "ntp enabled:") || contains(lower, "network time on:"))
            facts.emplace_back(line);
    }
    if (facts.empty()) return catalog::refused_or_unknown(input.output);
    std::string all;
    std::string detail;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (i > 0) {
            all += '\n';
            detail += kSep;
        }
        all += facts[i];
        detail += facts[i];
    }
    all = lower_ascii(all);
    const bool synced = contains(all, "ntpsynchronized=yes") || contains(all, "synchronized: yes");
    const bool off = contains(all, "ntp=no") || contains(all, "ntp service: inactive") ||
                     contains(all, "ntp enabled: no") || contains(all, "network time on: no");
    return catalog::finding(synced ? Verdict::ok : off ? Verdict::fail : Verdict::warn, detail);
}

Finding judge_ntp_status(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto sections = catalog::sections(input.output);
    if (sections.empty()) return catalog::unknown_saying(input.output);
    const auto& s = sections.front();
    const std::string text = joined_lines(s.lines);
    const std::string lower = lower_ascii(text);
    if (s.name == "ntpq") {
        if (contains(lower, "refused") || contains(lower, "could not"))
            return catalog::finding(Verdict::fail, first_or(s.lines, "ntpd", 120));
        for (const auto line : s.lines) {
            if (!line.starts_with('*')) continue;
            return catalog::finding(Verdict::ok, std::string(words(line).front()));
        }
        return catalog::finding(Verdict::warn, "");
    }
    if (s.name == "chrony") {
        if (contains(lower, "506") || contains(lower, "cannot talk to daemon"))
            return catalog::finding(Verdict::fail, first_or(s.lines, "chronyd", 120));
        const auto leap = catalog::field(s.lines, "Leap status");
        const auto time = catalog::field(s.lines, "System time");
        if (!leap || leap->empty()) return catalog::unknown_saying(text);
        std::string detail = *leap;
        if (time && !time->empty()) detail += std::string(kSep) + *time;
        return catalog::finding(*leap == "Not synchronised" ? Verdict::warn : Verdict::ok, detail);
    }
    const auto server = catalog::field(s.lines, "Server");
    if (!server) return catalog::finding(Verdict::unknown, first_or(s.lines, "", 160));
    const auto packets = catalog::field(s.lines, "Packet count");
    const auto count = packets ? script_text::parse_u64(*packets) : std::nullopt;
    return catalog::finding(!count || *count == 0 ? Verdict::warn : Verdict::ok, *server);
}

std::vector<Cause> conclude_clock(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto detail_of = [&](std::string_view probe) {
        const auto* e = ctx.find(probe);
        return e != nullptr ? e->first.detail : std::string();
    };
    const auto verdict_is = [&](std::string_view probe, Verdict v) {
        const auto* e = ctx.find(probe);
        return e != nullptr && e->first.verdict == v;
    };
    const bool sync_ok = verdict_is("time_sync", Verdict::ok);
    if (ctx.is_bad("clock_offset")) {
        if (!sync_ok)
            causes.push_back(catalog::cause(
                "clock_off", detail_of("clock_offset"),
                catalog::joined({"clock_offset"}, ctx.bad({"time_sync", "ntp_status"})), {},
                {catalog::step("terminal"), catalog::step("runbook")}));
        else
            causes.push_back(catalog::cause(
                "local_clock_off", detail_of("clock_offset"),
                catalog::joined({"clock_offset", "time_sync"}, ctx.good({"ntp_status"})), {}, {}));
    }
    if (verdict_is("time_sync", Verdict::fail)) {
        causes.push_back(catalog::cause("ntp_disabled", detail_of("time_sync"), {"time_sync"}, {},
                                        {catalog::step("terminal")}));
    } else if (verdict_is("time_sync", Verdict::warn) || ctx.is_bad("ntp_status")) {
        const auto supporting = ctx.bad({"time_sync", "ntp_status"});
        causes.push_back(catalog::cause(
            "ntp_unsynced", catalog::or_(detail_of(supporting.front()), supporting.front()),
            supporting, ctx.good({"clock_offset"}), {catalog::step("terminal")}));
    }
    return causes;
}

}  // namespace klv::diagnostic_recipes
