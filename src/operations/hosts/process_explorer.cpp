#include "operations/hosts/process_explorer.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "operations/marker_sections.hpp"
#include "operations/text_scan.hpp"
#include "ssh/capture.hpp"

namespace klv::process_explorer {
namespace {

namespace st = script_text;

// The listing script. The session chain (the script's shell and its ancestors up to init) is
// walked in one snapshot of the process table rather than with a `ps` per ancestor, which cost
// every level of the connection (the remote guard's shell among them) a `ps` of its own.
// Command lines are cut on the server so that the whole output stays well under the 4 MiB a
// capture keeps: each to the 8,196 bytes that always hold the 2,049 characters the reader needs
// to see whether a line is longer than what a row keeps, and, when all of them together would
// pass 3 MiB, every line to the one width that brings them under it (found by halving), with
// "…" behind a line cut so. awk counts bytes (LC_ALL=C) and never cuts inside a UTF-8
// sequence. The other MiB is room for the PS section of some 9,000 processes.
constexpr std::string_view kListScript = R"SH(
echo "$_k@@ME@@"; id -u
echo "$_k@@SESSION@@"; ps -e -o pid= -o ppid= 2>/dev/null | awk -v p=$$ '{ up[$1] = $2 } END { while (p + 0 > 1 && n++ < 4096) { print p; p = up[p] } }'
echo "$_k@@PS@@"; date +%s; ps -eo pid,ppid,uid,user:32,%cpu,%mem,rss,etimes,stat,comm --sort=-%cpu; echo "$_k@@RC@@ $?"
echo "$_k@@ARGS@@"; ps -ww -eo pid,args | LC_ALL=C awk -v b=3145728 -v w=8196 '{ l[NR] = $0; t += length($0) + 1 }
END { c = w; if (t > b) { lo = 0; hi = w; while (lo < hi) { m = int((lo + hi + 1) / 2); s = 0; for (i = 1; i <= NR; i++) { n = length(l[i]); s += (n < m ? n : m) + 4 } if (s <= b) lo = m; else hi = m - 1 } c = lo }
for (i = 1; i <= NR; i++) { x = l[i]; if (length(x) > c) { k = c; while (k > 0 && substr(x, k + 1, 1) ~ /[\200-\277]/) k--; x = substr(x, 1, k); if (c < w) x = x "\342\200\246" } print x } }'; echo "$_k@@RC@@ $?"
echo "$_k@@END@@"
)SH";

constexpr std::string_view kSignalBody = R"SH(p=$$
while [ -n "$p" ] && [ "$p" -gt 1 ]; do
  if [ "$p" = "$pid" ]; then echo "$_k@@RESULT@@ session"; exit 0; fi
  p=$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')
done
set -- $(ps -o uid=,etimes= -p "$pid" 2>/dev/null)
if [ $# -lt 2 ]; then echo "$_k@@RESULT@@ gone"; exit 0; fi
echo "$_k@@NAME@@ $(ps -o comm= -p "$pid" 2>/dev/null)"
drift=$(( $(date +%s) - $2 - started ))
if [ "$drift" -gt "$tolerance" ] || [ "$drift" -lt "-$tolerance" ]; then echo "$_k@@RESULT@@ changed"; exit 0; fi
me=$(id -u)
if [ "$me" != 0 ] && [ "$1" != "$me" ]; then echo "$_k@@RESULT@@ not_owner"; exit 0; fi
)SH";

constexpr std::string_view kProcpsMessage =
    "ps on this server does not support the options the Process Explorer needs (procps ps on "
    "Linux is required; BusyBox and BSD ps are not supported)";

std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) {
    // b is at most INT64_MAX (checked when read), so the subtraction can only fall below the
    // smallest value.
    const auto sb = static_cast<std::int64_t>(b);
    if (a < std::numeric_limits<std::int64_t>::min() + sb)
        return std::numeric_limits<std::int64_t>::min();
    return a - sb;
}

}  // namespace

std::string_view outcome_name(SignalOutcome outcome) {
    return records::enum_spelling(outcome);
}

std::string list_script(const service_inventory::Markers& markers) {
    return markers.script(kListScript);
}

std::string signal_script(const service_inventory::Markers& markers, std::uint32_t pid,
                          std::int64_t started_at, std::string_view signal) {
    return markers.script(fmt::format(
        "pid={}; started={}; tolerance={}\n{}if kill -s {} \"$pid\"; then echo \"$_k@@RESULT@@ "
        "sent\"; else echo \"$_k@@RESULT@@ failed\"; fi\n",
        pid, started_at, kStartTolerance, kSignalBody, signal));
}

std::optional<Fields> fields(std::string_view line, std::size_t n) {
    Fields out;
    out.fields.reserve(n);
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size()) {
            const std::size_t w = st::white_space_at(line, i);
            if (w == 0) break;
            i += w;
        }
    };
    skip_space();
    for (std::size_t k = 0; k < n; ++k) {
        if (i >= line.size()) return std::nullopt;
        const std::size_t start = i;
        while (i < line.size() && st::white_space_at(line, i) == 0) {
            std::size_t len = 0;
            (void)utf8::decode_at(line, i, len);
            i += len;
        }
        out.fields.push_back(line.substr(start, i - start));
        skip_space();
    }
    out.rest = st::trim_end(line.substr(i));
    return out;
}

std::string incomplete(std::string_view description, const models::CommandOutput& run) {
    const std::string_view err = st::trim(run.stderr_text);
    if (!err.empty()) return fmt::format("{} did not complete: {}", description, err);
    return fmt::format("{} did not complete: remote command exited with status {}", description,
                       run.exit_code);
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < max_chars) {
        std::size_t len = 0;
        (void)utf8::decode_at(text, i, len);
        i += len;
        ++count;
    }
    if (i >= text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out += "…";
    return out;
}

std::expected<ProcessList, std::string> parse_list(const models::CommandOutput& run,
                                                   const service_inventory::Markers& markers,
                                                   std::int64_t collected_at_ms) {
    using namespace service_inventory;
    const Sections map = markers.sections(run.stdout_text);
    if (!map.contains("END")) {
        // A capture that was cut lost the end marker with its tail; the exit status then says
        // nothing about why.
        if (run.stdout_text.ends_with(ssh_manager::truncation_note("stdout")))
            return std::unexpected(std::string(kTooLargeMessage));
        return std::unexpected(incomplete("the process list", run));
    }

    ProcessList list;
    list.collected_at_ms = collected_at_ms;
    std::optional<std::uint32_t> login_uid;
    st::for_each_line(section_text(map, "ME"), [&](std::string_view line) {
        if (!login_uid) login_uid = st::parse_u32(st::trim(line));
    });
    if (!login_uid) return std::unexpected(std::string("the process list (id -u)"));
    list.login_uid = *login_uid;

    std::vector<std::uint32_t> chain;
    st::for_each_line(section_text(map, "SESSION"), [&](std::string_view line) {
        if (auto pid = st::parse_u32(st::trim(line))) chain.push_back(*pid);
    });
    const std::unordered_set<std::uint32_t> chain_set(chain.begin(), chain.end());

    // The PS rows are read in place from the section text: the first non-blank line is the
    // server's time, the rest are processes; the last status line decides.
    const std::string_view ps_text = section_text(map, "PS");
    std::optional<std::int32_t> ps_status;
    std::size_t ps_rows = 0;
    st::for_each_line(ps_text, [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        if (markers.is_status_line(trimmed))
            ps_status = markers.status_of(trimmed);
        else if (!trimmed.empty())
            ++ps_rows;
    });
    if (ps_status != 0) {
        const std::string_view err = st::trim(run.stderr_text);
        if (err.empty()) return std::unexpected(std::string(kProcpsMessage));
        return std::unexpected(fmt::format("{}: {}", kProcpsMessage, err));
    }

    // Command lines by pid, as views into the ARGS section; a later row replaces an earlier one.
    std::unordered_map<std::uint32_t, std::string_view> args;
    st::for_each_line(section_text(map, "ARGS"), [&](std::string_view line) {
        const std::string_view trimmed = st::trim(line);
        if (trimmed.empty() || markers.is_status_line(trimmed)) return;
        auto f = fields(line, 1);
        if (!f) return;
        auto pid = st::parse_u32(f->fields[0]);
        if (!pid) return;
        args.insert_or_assign(*pid, f->rest);
    });

    const std::optional<std::uint32_t> shell =
        chain.empty() ? std::nullopt : std::optional(chain.front());
    list.processes.reserve(ps_rows > 0 ? ps_rows - 1 : 0);
    std::optional<std::int64_t> now;
    bool first = true;
    bool bad_time = false;
    st::for_each_line(ps_text, [&](std::string_view line) {
        if (bad_time) return;
        const std::string_view trimmed = st::trim(line);
        if (trimmed.empty() || markers.is_status_line(trimmed)) return;
        if (first) {
            first = false;
            now = st::parse_i64(trimmed);
            if (!now) bad_time = true;
            return;
        }
        auto f = fields(line, 9);
        if (!f) return;
        const auto& v = f->fields;
        auto pid = st::parse_u32(v[0]);
        auto ppid = st::parse_u32(v[1]);
        auto uid = st::parse_u32(v[2]);
        auto cpu = st::parse_decimal(v[4]);
        auto mem = st::parse_decimal(v[5]);
        auto rss = st::parse_u64(v[6]);
        auto etimes = st::parse_u64(v[7]);
        if (!pid || !ppid || !uid || !cpu || !mem || !rss || !etimes ||
            *etimes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return;
        if (shell && (*pid == *shell || *ppid == *shell)) return;
        ProcessRow row;
        row.pid = *pid;
        row.ppid = *ppid;
        row.uid = *uid;
        row.user = std::string(v[3]);
        row.cpu = *cpu;
        row.mem = *mem;
        row.rss_kb = *rss;
        row.elapsed_secs = *etimes;
        row.stat = std::string(v[8]);
        row.comm = std::string(f->rest);
        const auto found = args.find(*pid);
        row.args = (found == args.end() || found->second.empty())
                       ? row.comm
                       : cut_chars(found->second, kMaxArgsChars);
        row.started_at = saturating_sub(*now, *etimes);
        row.session = chain_set.contains(*pid);
        list.processes.push_back(std::move(row));
    });
    if (!now) return std::unexpected(std::string("the process list (date)"));
    return list;
}

std::expected<SignalResult, std::string> parse_signal(const models::CommandOutput& run,
                                                      const service_inventory::Markers& markers) {
    SignalResult result;
    bool seen = false;
    st::for_each_line(run.stdout_text, [&](std::string_view line) {
        // The line start is not trimmed: only the script's own lines begin with the token.
        const std::string_view trimmed = st::trim_end(line);
        if (const auto name = markers.tagged(trimmed, "NAME")) {
            result.name = std::string(*name);
        } else if (const auto outcome = markers.tagged(trimmed, "RESULT")) {
            seen = true;
            const std::string_view word = *outcome;
            result.outcome =
                records::enum_from_spelling<SignalOutcome>(word).value_or(SignalOutcome::failed);
        }
    });
    if (!seen) return std::unexpected(incomplete("sending the signal", run));
    result.message = std::string(st::trim(run.stderr_text));
    return result;
}

}  // namespace klv::process_explorer
