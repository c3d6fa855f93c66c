#include "operations/diagnostics/probe.hpp"

#include <fmt/format.h>

#include "operations/text_scan.hpp"

namespace klv::diagnostics_probe {
namespace {

constexpr std::string_view kOpen = "@@CHECK ";
constexpr std::string_view kClose = "@@DONE ";

bool is_open_fence(std::string_view t) {
    return t.starts_with(kOpen) && t.size() >= 10 && t.ends_with("@@");
}
bool is_close_fence(std::string_view t) {
    return t.starts_with(kClose) && t.size() >= 9 && t.ends_with("@@");
}

// The probe a closing fence finishes (taken from `probe`), or nothing when it is dropped.
std::optional<CheckOutput> close_with(CheckOutput probe, std::string_view trimmed) {
    const auto inner = trimmed.substr(kClose.size(), trimmed.size() - kClose.size() - 2);
    const auto space = inner.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!probe.output.empty()) probe.output.pop_back();
    if (inner.substr(0, space) == probe.id)
        probe.exit_code = script_text::parse_i32(inner.substr(space + 1));
    return probe;
}

}  // namespace

void Parser::append(std::string_view text, bool line_feed) {
    if (!open_) return;
    constexpr std::size_t kPiece = 64 * 1024;
    if (pieces_.empty() || pieces_.back().size() + text.size() + 1 > kPiece) pieces_.emplace_back();
    pieces_.back().append(text);
    if (line_feed) pieces_.back().push_back('\n');
}

CheckOutput Parser::joined() const {
    CheckOutput out{open_->id, {}, std::nullopt};
    std::size_t size = 0;
    for (const auto& p : pieces_)
        size += p.size();
    out.output.reserve(size);
    for (const auto& p : pieces_)
        out.output.append(p);
    return out;
}

std::optional<CheckOutput> Parser::take() {
    if (!open_) return std::nullopt;
    auto out = pieces_.size() == 1
                   ? CheckOutput{std::move(open_->id), std::move(pieces_.front()), std::nullopt}
                   : joined();
    open_.reset();
    pieces_.clear();
    return out;
}

std::string_view Parser::fence_text(std::string_view line) const {
    const std::string_view t = fences_ == Fences::strict ? line : script_text::trim(line);
    if (!t.starts_with(token_)) return {};
    return t.substr(token_.size());
}

std::optional<CheckOutput> Parser::line(std::string_view line) {
    // Every fence holds "@@"; most lines do not, and need no trimming.
    if (line.find("@@") == std::string_view::npos) {
        append(line, true);
        return std::nullopt;
    }
    const auto t = fence_text(line);
    if (is_open_fence(t)) {
        auto finished = take();
        open_ = CheckOutput{
            std::string(t.substr(kOpen.size(), t.size() - kOpen.size() - 2)), {}, std::nullopt};
        return finished;
    }
    if (is_close_fence(t)) {
        auto taken = take();
        if (!taken) return std::nullopt;
        return close_with(std::move(*taken), t);
    }
    append(line, true);
    return std::nullopt;
}

std::optional<CheckOutput> Parser::peek(std::string_view line) const {
    if (!open_) return std::nullopt;
    const auto t = fence_text(line);
    if (is_open_fence(t)) return joined();
    if (is_close_fence(t)) return close_with(joined(), t);
    return std::nullopt;
}

std::optional<CheckOutput> Parser::end() {
    return take();
}

std::vector<CheckOutput> parse(std::string_view text, Fences fences, std::string_view token) {
    std::vector<CheckOutput> out;
    Parser parser(fences, std::string(token));
    script_text::for_each_line(text, [&](std::string_view line) {
        if (auto done = parser.line(line)) out.push_back(std::move(*done));
    });
    if (auto done = parser.end()) out.push_back(std::move(*done));
    return out;
}

const std::array<QuickCheck, 8>& QUICK_CHECKS() {
    static constexpr std::array<QuickCheck, 8> checks = {{
        {"tools",
         R"(for c in ss ip journalctl systemctl dmesg df ps timeout docker podman crictl; do if command -v "$c" >/dev/null 2>&1; then echo "$c yes"; else echo "$c no"; fi; done)"},
        {"oom",
         R"(if command -v journalctl >/dev/null 2>&1; then o=$(t journalctl -k -b --no-pager -o short-iso); else o=$(t dmesg); fi; s=$?; out "$o" | grep -iE 'out of memory|oom-kill|killed process' | tail -n 20; exit $s)"},
        {"errors",
         R"(if command -v journalctl >/dev/null 2>&1; then t journalctl -p err -b --no-pager -n 40 -o short-iso; else echo 'journalctl: command not found'; exit 127; fi)"},
        {"failed",
         R"(if command -v systemctl >/dev/null 2>&1; then l=$(systemctl --failed --plain --no-legend --no-pager 2>&1); s=$?; if [ "$s" != 0 ]; then case "$l" in *"booted with systemd"*|*"Failed to connect to bus"*) echo '!not-applicable systemd does not run on this server'; exit 0;; esac; out "$l"; exit $s; fi; for u in $(out "$l" | awk '{print $1}' | head -n 3); do echo "## $u"; t journalctl -u "$u" -n 8 --no-pager -o short-iso || s=$?; done; exit $s; else echo 'systemctl: command not found'; exit 127; fi)"},
        {"network",
         R"(echo '## addresses'; t ip -brief address; echo '## routes'; t ip route; echo '## dns'; grep -vE '^[[:space:]]*(#|$)' /etc/resolv.conf)"},
        {"ports", R"(o=$(t ss -tulpn); s=$?; out "$o" | head -n 80; exit $s)"},
        {"diskio", R"(cat /proc/diskstats && sleep 1 && echo '## after' && cat /proc/diskstats)"},
        {"containers",
         "found=0; s=0; for r in docker podman; do if command -v \"$r\" >/dev/null 2>&1; then "
         "found=1; echo \"## $r\"; o=$(t \"$r\" ps --format '{{.Names}}\t{{.Status}}\t{{.Image}}') "
         "|| s=$?; out \"$o\" | head -n 30; fi; done; if command -v crictl >/dev/null 2>&1; then "
         "found=1; echo '## crictl'; o=$(t crictl ps 2>&1) || s=$?; out \"$o\" | head -n 30; fi; "
         "[ \"$found\" = 1 ] || echo '!no-container-runtime'; exit $s"},
    }};
    return checks;
}

std::string quick_script(const std::vector<std::string_view>& ids, std::string_view token) {
    std::string script = fmt::format("_k={}\n", token);
    script +=
        "t() { if command -v timeout >/dev/null 2>&1; then timeout 15 \"$@\"; else \"$@\"; fi; }\n"
        "out() { [ -z \"$1\" ] || printf '%s\\n' \"$1\"; }\n";
    for (const auto id : ids)
        for (const auto& check : QUICK_CHECKS())
            if (check.id == id)
                script += fmt::format(
                    "printf '%s@@CHECK {0}@@\\n' \"$_k\"\n( {1} ) 2>&1\n"
                    "printf '\\n%s@@DONE %s %s@@\\n' \"$_k\" {0} \"$?\"\n",
                    id, check.script);
    return script;
}

}  // namespace klv::diagnostics_probe
