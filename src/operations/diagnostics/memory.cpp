#include "operations/diagnostics/memory.hpp"

#include <fmt/format.h>

#include <limits>

#include "operations/diagnostics/cpu.hpp"
#include "operations/diagnostics/disk.hpp"
#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
std::uint64_t bytes_of_kib(std::uint64_t kib) {
    return kib > kMax / 1024 ? kMax : kib * 1024;
}
// part × 100 / whole, rounded down, without overflow.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
    __extension__ using u128 = unsigned __int128;
    const u128 p = static_cast<u128>(part) * 100 / whole;
    return p > kMax ? kMax : static_cast<std::uint64_t>(p);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool name_edge(char c) {
    return c == '(' || c == ')' || c == ',';
}

}  // namespace

std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
    for (const auto line : lines(text)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        const auto f = words(line.substr(key.size() + 1));
        if (f.empty()) continue;
        if (auto n = script_text::parse_u64(f[0])) return n;
    }
    return std::nullopt;
}

std::optional<double> pressure(std::string_view text, std::string_view prefix) {
    for (const auto line : lines(text)) {
        if (line.size() < 4 || line.substr(0, 4) != prefix) continue;
        for (const auto w : words(line)) {
            if (w.size() >= 6 && w.starts_with("avg60=")) return catalog::reading(w.substr(6));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> oom_victim(std::string_view line) {
    constexpr std::string_view kKilled = "killed process ";
    const auto at = lower_ascii(line).find(kKilled);
    if (at == std::string::npos) return std::nullopt;
    const auto f = words(line.substr(at + kKilled.size()));
    if (f.size() < 2) return std::nullopt;
    std::string_view name = f[1];
    while (!name.empty() && name_edge(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && name_edge(name.back()))
        name.remove_suffix(1);
    return fmt::format("{} (pid {})", name, f[0]);
}

Finding judge_mem_usage(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto& out = input.output;
    const auto total = meminfo_kib(out, "MemTotal");
    if (!total || *total == 0) return catalog::refused_or_unknown(out);
    std::uint64_t available = 0;
    if (auto a = meminfo_kib(out, "MemAvailable"))
        available = *a;
    else
        available = sat_add(sat_add(meminfo_kib(out, "MemFree").value_or(0),
                                    meminfo_kib(out, "Buffers").value_or(0)),
                            meminfo_kib(out, "Cached").value_or(0));
    const std::uint64_t pct = percent_of(available, *total);
    std::string detail =
        fmt::format("MemAvailable {}% / {}", pct, human_bytes(bytes_of_kib(*total)));
    bool swap_heavy = false;
    if (const auto swap = meminfo_kib(out, "SwapTotal"); swap && *swap > 0) {
        const auto free = meminfo_kib(out, "SwapFree");
        const std::uint64_t used = !free ? *swap : (*free > *swap ? 0 : *swap - *free);
        const std::uint64_t swap_pct = percent_of(used, *swap);
        swap_heavy = swap_pct >= 80;
        detail += fmt::format("{}swap {}%", kSep, swap_pct);
    }
    Verdict v = Verdict::ok;
    if (pct < 5)
        v = Verdict::fail;
    else if (pct < 15 || (pct < 30 && swap_heavy))
        v = Verdict::warn;
    return catalog::finding(v, detail);
}

Finding judge_top_mem(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (*input.exit_code != 0) return catalog::unknown_saying(input.output);
    const auto row = top_row(input.output, 3);
    if (!row) return catalog::unknown_saying(input.output);
    const std::uint64_t rss = script_text::parse_u64(row->fields[2]).value_or(0);
    return catalog::finding(row->value >= 50 ? Verdict::warn : Verdict::ok,
                            fmt::format("{} (pid {}) {:.0f}%{}{}", row->command, row->pid,
                                        row->value, kSep, human_bytes(bytes_of_kib(rss))));
}

Finding judge_oom_kills(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    std::vector<std::string_view> kills;
    bool any = false;
    for (const auto line : lines(input.output)) {
        const std::string lower = lower_ascii(line);
        const bool kill = lower.find("killed process") != std::string::npos;
        if (kill) kills.push_back(line);
        if (kill || lower.find("out of memory") != std::string::npos) any = true;
    }
    if (!any) {
        if (catalog::denied(input.output)) return catalog::unknown_because(Reason::permission);
        if (*input.exit_code != 0) return catalog::unknown_saying(input.output);
        return catalog::finding(Verdict::ok, "");
    }
    const std::size_t count = kills.empty() ? 1 : kills.size();
    std::optional<std::string> victim;
    if (!kills.empty()) victim = oom_victim(kills.back());
    return catalog::finding(Verdict::fail,
                            fmt::format("{} \xC3\x97{}", victim.value_or("out of memory"), count));
}

Finding judge_mem_pressure(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto some = pressure(input.output, "some");
    if (!some) return catalog::unknown_saying(input.output);
    const double full = pressure(input.output, "full").value_or(0.0);
    Verdict v = Verdict::ok;
    if (full >= 5.0)
        v = Verdict::fail;
    else if (*some >= 10.0)
        v = Verdict::warn;
    return catalog::finding(v, fmt::format("some {:.1f}%{}full {:.1f}%", *some, kSep, full));
}

std::vector<Cause> conclude_memory(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto detail_of = [&](std::string_view probe) {
        const auto* e = ctx.find(probe);
        return e != nullptr ? e->first.detail : std::string();
    };
    const auto verdict_is = [&](std::string_view probe, Verdict v) {
        const auto* e = ctx.find(probe);
        return e != nullptr && e->first.verdict == v;
    };
    const bool usage_bad = ctx.is_bad("mem_usage");
    if (verdict_is("oom_kills", Verdict::fail)) {
        NextStep journal = catalog::step("logs_journal");
        journal.filter = "Killed process";
        causes.push_back(catalog::cause(
            "oom_killed", detail_of("oom_kills"),
            catalog::joined({"oom_kills"}, ctx.bad({"mem_usage", "mem_pressure"})),
            ctx.good({"mem_usage"}), {std::move(journal), catalog::step("runbook")}));
    }
    if (verdict_is("top_mem", Verdict::warn)) {
        if (!causes.empty() || usage_bad)
            causes.push_back(catalog::cause("memory_one_process", detail_of("top_mem"),
                                            catalog::joined({"top_mem"}, ctx.bad({"mem_usage"})),
                                            {}, {catalog::step("terminal")}));
    } else if (usage_bad) {
        causes.push_back(catalog::cause("memory_exhausted", detail_of("mem_usage"), {"mem_usage"},
                                        {}, {catalog::step("terminal")}));
    }
    if (ctx.is_bad("mem_pressure"))
        causes.push_back(catalog::cause("memory_pressure", detail_of("mem_pressure"),
                                        catalog::joined({"mem_pressure"}, ctx.bad({"mem_usage"})),
                                        {}, {catalog::step("terminal")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
