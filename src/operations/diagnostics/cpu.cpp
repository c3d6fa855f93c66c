#include "operations/diagnostics/cpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";

bool digits_only(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace catalog {

std::optional<double> reading(std::string_view word) {
    double value = 0;
    const auto [end, ec] =
        std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace catalog

std::optional<CpuSplit> cpu_split(std::string_view text) {
    std::vector<std::vector<std::uint64_t>> samples;
    for (const auto line : lines(text)) {
        if (line.size() < 4 || !line.starts_with("cpu ")) continue;
        std::vector<std::uint64_t> numbers;
        const auto f = words(line);
        for (std::size_t i = 1; i < f.size(); ++i)
            if (auto n = script_text::parse_u64(f[i])) numbers.push_back(*n);
        samples.push_back(std::move(numbers));
    }
    if (samples.size() != 2 || samples[0].size() < 8 || samples[1].size() < 8) return std::nullopt;
    std::array<double, 8> d{};
    double total = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto a = samples[0][i];
        const auto b = samples[1][i];
        d[i] = b > a ? static_cast<double>(b - a) : 0.0;
        total += d[i];
    }
    if (total == 0) return std::nullopt;
    const auto pct = [&](double v) { return v * 100 / total; };
    // user, nice, system, idle, iowait, irq, softirq, steal
    return CpuSplit{pct(d[0] + d[1] + d[2] + d[5] + d[6]), pct(d[0] + d[1]),
                    pct(d[2] + d[5] + d[6]), pct(d[4]), pct(d[7])};
}

std::optional<TopRow> top_row(std::string_view text, std::size_t column) {
    for (const auto line : lines(text)) {
        const auto f = words(line);
        if (f.empty() || !digits_only(f[0]) || f.size() < column + 2) continue;
        const auto value = catalog::reading(f[column]);
        if (!value) continue;
        TopRow row{std::string(f.back()), std::string(f[0]), *value, {}};
        for (const auto w : f)
            row.fields.emplace_back(w);
        return row;
    }
    return std::nullopt;
}

Finding judge_cpu_load(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto all = lines(input.output);
    std::optional<std::uint32_t> count;
    for (const auto line : all) {
        if (line.size() < 5 || !line.starts_with("cpus ")) continue;
        count = script_text::parse_u32(script_text::trim(line.substr(5)));
        break;
    }
    if (!count || *count == 0) return catalog::refused_or_unknown(input.output);
    std::optional<double> load;
    for (const auto line : all) {
        if (line.starts_with("cpus")) continue;
        const auto f = words(line);
        if (!f.empty()) load = catalog::reading(f[0]);
        break;
    }
    if (!load) return catalog::refused_or_unknown(input.output);
    const double per_cpu = *load / *count;
    const Verdict v = per_cpu >= 2.0 ? Verdict::fail : per_cpu >= 1.0 ? Verdict::warn : Verdict::ok;
    return catalog::finding(v, fmt::format("{:.2f} / {} CPU", *load, *count));
}

Finding judge_cpu_split(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto s = cpu_split(input.output);
    if (!s) return catalog::refused_or_unknown(input.output);
    const std::string detail =
        fmt::format("busy {:.0f}%{}user {:.0f}%{}system {:.0f}%{}iowait {:.0f}%{}steal {:.0f}%",
                    s->busy, kSep, s->user, kSep, s->system, kSep, s->iowait, kSep, s->steal);
    Verdict v = Verdict::ok;
    if (s->busy >= 90)
        v = Verdict::fail;
    else if (s->busy >= 75 || s->iowait >= 20 || s->steal >= 10)
        v = Verdict::warn;
    return catalog::finding(v, detail);
}

Finding judge_top_cpu(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (*input.exit_code != 0) return catalog::unknown_saying(input.output);
    const auto row = top_row(input.output, 2);
    if (!row) return catalog::unknown_saying(input.output);
    return catalog::finding(row->value >= 50 ? Verdict::warn : Verdict::ok,
                            fmt::format("{} (pid {}) {:.0f}%", row->command, row->pid, row->value));
}

std::vector<Cause> conclude_cpu(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto* split_e = ctx.find("cpu_split");
    const auto split = cpu_split(split_e != nullptr ? std::string_view(split_e->second) : "");
    const auto bad = ctx.bad({"cpu_load", "cpu_split"});
    const auto* top = ctx.find("top_cpu");
    if (top != nullptr && top->first.verdict == Verdict::warn && !bad.empty())
        causes.push_back(catalog::cause("cpu_one_process", top->first.detail,
                                        catalog::joined({"top_cpu"}, bad), {},
                                        {catalog::step("terminal"), catalog::step("runbook")}));
    if (split && split->iowait >= 20)
        causes.push_back(
            catalog::cause("cpu_iowait", fmt::format("iowait {:.0f}%", split->iowait),
                           catalog::joined({"cpu_split"}, ctx.bad({"cpu_load"})), {},
                           {catalog::step_on("recipe", "disk_full"), catalog::step("terminal")}));
    if (split && split->steal >= 10)
        causes.push_back(catalog::cause("cpu_steal", fmt::format("steal {:.0f}%", split->steal),
                                        {"cpu_split"}, {}, {}));
    if (causes.empty() && !bad.empty()) {
        const auto* load = ctx.find("cpu_load");
        const std::string split_detail = split_e != nullptr ? split_e->first.detail : "";
        causes.push_back(catalog::cause(
            "cpu_overloaded",
            catalog::or_(load != nullptr ? std::string_view(load->first.detail) : "", split_detail),
            catalog::joined(bad, ctx.good({"top_cpu"})), {}, {catalog::step("terminal")}));
    }
    return causes;
}

}  // namespace klv::diagnostic_recipes
