#include "operations/diagnostics/disk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "operations/text_scan.hpp"

namespace klv::diagnostic_recipes {
namespace {

using catalog::lines;
using script_text::words;

constexpr std::string_view kSep = " \xC2\xB7 ";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

struct Usage {
    std::string mount;
    std::uint32_t percent = 0;
};

bool pseudo_source(std::string_view fs) {
    static constexpr std::array<std::string_view, 8> names = {
        "tmpfs", "devtmpfs", "udev", "overlay", "none", "shm", "squashfs", "efivarfs"};
    if (std::find(names.begin(), names.end(), fs) != names.end()) return true;
    return fs.size() >= 9 && fs.starts_with("/dev/loop");
}

bool pseudo_mount(std::string_view mount) {
    for (std::string_view m : {"/dev", "/run", "/sys", "/proc", "/snap"}) {
        if (mount == m) return true;
        if (mount.size() > m.size() && mount.starts_with(m) && mount[m.size()] == '/') return true;
    }
    return false;
}

std::vector<Usage> df_usage(std::string_view output) {
    std::vector<Usage> rows;
    for (const auto line : lines(output)) {
        const auto f = words(line);
        if (f.size() < 5) continue;
        std::optional<std::size_t> at;
        std::uint32_t percent = 0;
        for (std::size_t i = 4; i < f.size(); ++i) {
            if (!f[i].ends_with('%')) continue;
            if (auto p = script_text::parse_u32(f[i].substr(0, f[i].size() - 1))) {
                at = i;
                percent = *p;
                break;
            }
        }
        if (!at || *at + 1 >= f.size()) continue;
        std::string mount;
        for (std::size_t i = *at + 1; i < f.size(); ++i) {
            if (!mount.empty()) mount += ' ';
            mount.append(f[i]);
        }
        if (pseudo_source(f[0]) || pseudo_mount(mount)) continue;
        rows.push_back({std::move(mount), percent});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Usage& a, const Usage& b) { return a.percent > b.percent; });
    return rows;
}

std::string usage_text(const Usage& u) {
    return fmt::format("{} {}%", u.mount, u.percent);
}

}  // namespace

Finding judge_disk_space(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto rows = df_usage(input.output);
    if (!rows.empty()) {
        const std::uint32_t top = rows.front().percent;
        const Verdict verdict = top >= 95 ? Verdict::fail : top >= 85 ? Verdict::warn : Verdict::ok;
        std::vector<std::string> parts;
        for (const auto& r : rows)
            if (r.percent >= 85 && parts.size() < 3) parts.push_back(usage_text(r));
        if (parts.empty()) parts.push_back(usage_text(rows.front()));
        return catalog::finding(verdict, join(parts, kSep));
    }
    if (*input.exit_code != 0) return catalog::refused_or_unknown(input.output);
    const auto first = catalog::first_line(input.output);
    if (first.size() >= 10 && first.starts_with("Filesystem"))
        return catalog::unknown_because(Reason::none);
    return catalog::refused_or_unknown(input.output);
}

Finding judge_big_dirs(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    std::string_view mount;
    // The three largest rows so far, largest first; a row joins after those of its size, so
    // equal sizes stay in output order (a stable sort's first three, without keeping the rest).
    std::vector<std::pair<std::uint64_t, std::string_view>> top;
    bool any = false;
    script_text::for_each_line(input.output, [&](std::string_view raw) {
        const auto line = script_text::trim(raw);
        if (line.empty()) return;
        if (line.starts_with("## ")) {
            mount = script_text::trim(line.substr(3));
            return;
        }
        std::size_t cut = std::string_view::npos;
        for (std::size_t i = 0; i < line.size(); ++i)
            if (script_text::white_space_at(line, i) > 0) {
                cut = i;
                break;
            }
        if (cut == std::string_view::npos) return;
        const auto size = script_text::parse_u64(line.substr(0, cut));
        if (!size) return;
        const auto path = script_text::trim(line.substr(cut));
        if (path == mount) return;
        any = true;
        auto at =
            std::find_if(top.begin(), top.end(), [&](const auto& r) { return r.first < *size; });
        if (at == top.end() && top.size() >= 3) return;
        top.insert(at, {*size, path});
        if (top.size() > 3) top.pop_back();
    });
    if (!any) return catalog::unknown_because(Reason::none);
    std::vector<std::string> parts;
    for (const auto& [kib, path] : top) {
        const std::uint64_t bytes = kib > std::numeric_limits<std::uint64_t>::max() / 1024
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : kib * 1024;
        parts.push_back(std::string(path) + " " + human_bytes(bytes));
    }
    return catalog::finding(Verdict::ok, join(parts, kSep));
}

Finding judge_journal_size(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const auto at = input.output.find("take up ");
    if (at == std::string_view::npos) return catalog::refused_or_unknown(input.output);
    const auto rest = words(input.output.substr(at + 8));
    if (rest.empty()) return catalog::refused_or_unknown(input.output);
    const auto size = parse_size(rest.front());
    if (!size) return catalog::refused_or_unknown(input.output);
    return catalog::finding(*size >= 2147483648ULL ? Verdict::warn : Verdict::ok,
                            human_bytes(*size));
}

Finding judge_deleted_open(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    const bool root = input.output.find("## uid 0") != std::string_view::npos;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::vector<std::string> names;
    for (const auto line : lines(input.output)) {
        if (line.starts_with("## ") || line.starts_with("COMMAND")) continue;
        const auto f = words(line);
        if (f.size() < 9) continue;
        ++count;
        const std::uint64_t size = script_text::parse_u64(f[6]).value_or(0);
        total = size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
        if (names.size() < 3 && std::find(names.begin(), names.end(), f[0]) == names.end())
            names.emplace_back(f[0]);
    }
    if (count > 0)
        return catalog::finding(
            total >= 1073741824ULL ? Verdict::warn : Verdict::ok,
            fmt::format("{} \xC3\x97 {} ({})", count, human_bytes(total), join(names, ", ")));
    if (root) return catalog::finding(Verdict::ok, "");
    return catalog::unknown_because(Reason::permission);
}

Finding judge_docker_df(const JudgeInput& input) {
    if (auto f = catalog::common_rules(input)) return *f;
    if (catalog::denied(input.output)) return catalog::unknown_because(Reason::permission);
    if (*input.exit_code != 0)
        return catalog::finding(Verdict::unknown,
                                catalog::clip_line(catalog::first_line(input.output), 160));
    std::uint64_t total = 0;
    std::vector<std::string> parts;
    for (const auto line : lines(input.output)) {
        if (line.size() >= 4 && line.starts_with("TYPE")) continue;
        const auto f = words(line);
        if (f.empty()) continue;
        std::string_view value = f.back();
        if (value.starts_with('(') && f.size() > 1) value = f[f.size() - 2];
        const auto size = parse_size(value);
        if (!size) continue;
        total = *size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + *size;
        if (*size != 0) parts.push_back(std::string(f[0]) + " " + human_bytes(*size));
    }
    return catalog::finding(total >= 5368709120ULL ? Verdict::warn : Verdict::ok,
                            join(parts, kSep));
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    const auto t = script_text::trim(text);
    std::size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.'))
        ++n;
    if (n == 0) return std::nullopt;
    double number = 0;
    const auto [end, ec] =
        std::from_chars(t.data(), t.data() + n, number, std::chars_format::fixed);
    if (ec != std::errc() || end != t.data() + n) return std::nullopt;
    double multiple = 1;
    if (n < t.size()) {
        char unit = t[n];
        if (unit >= 'a' && unit <= 'z') unit = static_cast<char>(unit - 'a' + 'A');
        switch (unit) {
            case 'B':
                multiple = 1;
                break;
            case 'K':
                multiple = 1024.0;
                break;
            case 'M':
                multiple = 1048576.0;
                break;
            case 'G':
                multiple = 1073741824.0;
                break;
            case 'T':
                multiple = 1099511627776.0;
                break;
            default:
                return std::nullopt;
        }
    }
    const double product = number * multiple;
    if (std::isnan(product) || product <= 0) return 0;
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

std::string human_bytes(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{}B", bytes);
    static constexpr std::array<char, 4> units = {'K', 'M', 'G', 'T'};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    while (divisions < 4 && (divisions == 0 || value >= 1024)) {
        value /= 1024;
        ++divisions;
    }
    return fmt::format("{:.1f}{}", value, units[static_cast<std::size_t>(divisions - 1)]);
}

std::vector<Cause> conclude_disk(const Ctx& ctx) {
    std::vector<Cause> causes;
    const auto detail_of = [&](std::string_view probe) { return ctx.find(probe)->first.detail; };
    if (ctx.is_bad("disk_space"))
        causes.push_back(catalog::cause("disk_space_full", detail_of("disk_space"),
                                        catalog::joined({"disk_space"}, ctx.good({"big_dirs"})), {},
                                        {catalog::step("disk_usage"), catalog::step("runbook")}));
    if (ctx.is_bad("disk_inodes"))
        causes.push_back(catalog::cause("inodes_full", detail_of("disk_inodes"), {"disk_inodes"},
                                        {},
                                        {catalog::step("disk_usage"), catalog::step("terminal")}));
    if (causes.empty()) return causes;
    if (ctx.is_bad("deleted_open"))
        causes.push_back(catalog::cause("deleted_open", detail_of("deleted_open"), {"deleted_open"},
                                        {},
                                        {catalog::step("services"), catalog::step("terminal")}));
    if (ctx.is_bad("journal_size"))
        causes.push_back(catalog::cause("journal_large", detail_of("journal_size"),
                                        {"journal_size"}, {}, {catalog::step("terminal")}));
    if (ctx.is_bad("docker_df"))
        causes.push_back(catalog::cause("docker_reclaimable", detail_of("docker_df"), {"docker_df"},
                                        {}, {catalog::step("terminal")}));
    return causes;
}

}  // namespace klv::diagnostic_recipes
