#include "operations/multi_host/host_compare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "network/commands/network_inspector.hpp"
#include "operations/health/collector/os_release.hpp"
#include "operations/text_scan.hpp"
#include "os/shell.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::host_compare {
namespace {

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One code point from UTF-8 at `i` (moving `i` past it); an invalid byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return b;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

// Characters that show nothing or move the text: controls, separators of lines and paragraphs,
// format characters (zero-width ones, direction marks and overrides) and the byte order mark.
bool prints(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
        return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp <= 0x10FFFF;
}

// The probe's output as sections: a marker line "@@NAME@@" (trimmed, at least five characters,
// not "@@RC@@") opens NAME; "@@END@@" adds an empty END and ends the reading.
std::map<std::string, std::string, std::less<>> sections(std::string_view output) {
    std::map<std::string, std::string, std::less<>> map;
    std::optional<std::string> name;
    std::string text;
    auto store = [&] {
        if (name) map.insert_or_assign(std::move(*name), std::move(text));
        name.reset();
        text.clear();
    };
    std::size_t pos = 0;
    while (pos < output.size()) {
        const std::size_t nl = output.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        const std::size_t next = nl == std::string_view::npos ? output.size() : nl + 1;
        if (end > pos && output[end - 1] == '\r') --end;
        const std::string_view line = output.substr(pos, end - pos);
        pos = next;
        const std::string_view trimmed = script_text::trim(line);
        if (trimmed.size() >= 5 && trimmed.starts_with("@@") && trimmed.ends_with("@@") &&
            !trimmed.starts_with("@@RC@@")) {
            store();
            std::string_view bare = trimmed;
            while (!bare.empty() && bare.front() == '@')
                bare.remove_prefix(1);
            while (!bare.empty() && bare.back() == '@')
                bare.remove_suffix(1);
            if (bare == "END") {
                map.insert_or_assign("END", std::string());
                return map;
            }
            name = std::string(bare);
            continue;
        }
        if (name) {
            text.append(line);
            text.push_back('\n');
        }
    }
    store();
    return map;
}

std::string_view section(const std::map<std::string, std::string, std::less<>>& map,
                         std::string_view name) {
    auto it = map.find(name);
    return it == map.end() ? std::string_view{} : std::string_view(it->second);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > pos && text[end - 1] == '\r') --end;
        out.push_back(text.substr(pos, end - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

// The line split at tabs into at most `parts` parts (the last keeps its tabs).
std::vector<std::string_view> split_tabs(std::string_view line, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

bool is_loopback(std::string_view address) {
    return address.starts_with("127.") || address.starts_with("::ffff:127.") ||
           address == "localhost" || address == "::1";
}

std::optional<std::vector<std::string>> read_ports(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty()) return std::nullopt;
    const std::string_view tool = script_text::trim(lines.front());
    const bool ss = tool == "tool ss";
    if (!ss && tool != "tool netstat") return std::nullopt;
    std::map<std::pair<std::string, std::uint16_t>, bool> ports;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto row = ss ? network_inspector::parse_ss_row(lines[i])
                      : network_inspector::parse_netstat_row(lines[i]);
        if (!row || !row->port) continue;
        std::string proto = row->proto;
        while (!proto.empty() && proto.back() == '6')
            proto.pop_back();
        auto [it, fresh] = ports.try_emplace({proto, *row->port}, true);
        it->second = it->second && is_loopback(row->address);
    }
    std::vector<std::string> out;
    out.reserve(ports.size());
    for (const auto& [key, loopback] : ports)
        out.push_back(fmt::format("{}/{}{}", key.first, key.second, loopback ? " (loopback)" : ""));
    return out;
}

constexpr std::string_view kFixed =
    R"probe(t() { if command -v timeout >/dev/null 2>&1; then timeout 15 "$@"; else "$@"; fi; }
has() { command -v "$1" >/dev/null 2>&1; }
echo '@@OS@@'
cat /etc/os-release 2>/dev/null
echo '@@KERNEL@@'
uname -sr 2>/dev/null
echo '@@UNITS@@'
if has systemctl; then echo 'tool systemd'; t systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{ print $1 }' | head -n 2000; fi
echo '@@PORTS@@'
if has ss; then echo 'tool ss'; t ss -tuln 2>/dev/null | head -n 2001
elif has netstat; then echo 'tool netstat'; t netstat -tuln 2>/dev/null | head -n 2002
fi
pm=
if has dpkg-query; then pm=dpkg; pv() { dpkg-query -W -f='${Status}\t${Version}\n' "$1" 2>/dev/null | awk -F'\t' '$1 ~ / installed$/ { print $2; exit }'; }
elif has rpm; then pm=rpm; pv() { rpm -q --qf '%{VERSION}-%{RELEASE}\n' "$1" 2>/dev/null | grep -v ' is not installed' | tr '\n' ' '; }
elif has apk; then pm=apk; pv() { apk list -I "$1" 2>/dev/null | awk -v p="$1-" 'index($1, p) == 1 { print substr($1, length(p) + 1); exit }'; }
elif has pacman; then pm=pacman; pv() { pacman -Q "$1" 2>/dev/null | awk '{ print $2; exit }'; }
fi
sv() {
  if [ -d /proc/sys ]; then
    sp=${1%%[./]*}; case ${1#"$sp"} in /*) f=/proc/sys/$1;; *) f=/proc/sys/$(printf '%s' "$1" | tr './' '/.');; esac
    if [ ! -e "$f" ] || [ -d "$f" ]; then printf 's\t%s\t0\t\n' "$1"
    elif [ -r "$f" ] && v=$(tr '\t\n' '  ' < "$f" 2>/dev/null); then printf 's\t%s\t1\t%s\n' "$1" "$v"
    else printf 's\t%s\tu\t\n' "$1"; fi
  elif has sysctl; then
    if v=$(sysctl -n "$1" 2>/dev/null); then printf 's\t%s\t1\t%s\n' "$1" "$(printf '%s' "$v" | tr '\t\n' '  ')"
    else printf 's\t%s\t0\t\n' "$1"; fi
  fi
}
h() { if has sha256sum; then t sha256sum; elif has shasum; then t shasum -a 256; else t openssl dgst -sha256 -r; fi < "$1" 2>/dev/null | awk '{ print $1; exit }'; }
fh() {
  # Regular files only: a device or FIFO (`/dev/zero`) would never end.
  if [ -d "$1" ]; then r=directory; elif [ ! -e "$1" ]; then r=missing; elif [ ! -f "$1" ] || [ ! -r "$1" ]; then r=unreadable; else r=$(h "$1"); fi
  printf 'f\t%s\t%s\n' "$1" "${r:-unreadable}"
}
)probe";

}  // namespace

bool package_name(std::string_view text) {
    if (text.empty() || text.size() > 128 || !is_letter_or_digit(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_letter_or_digit(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

bool sysctl_key(std::string_view text) {
    if (text.size() > 200) return false;
    if (!text.empty() && (text.front() == '.' || text.front() == '/' || text.front() == '-'))
        return false;
    if (!text.empty() && (text.back() == '.' || text.back() == '/')) return false;
    for (std::string_view bad : {"..", "//", "./", "/."})
        if (text.find(bad) != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_letter_or_digit(c) || c == '.' || c == '_' || c == '/' || c == '-';
    });
}

bool config_path(std::string_view text) {
    if (text.empty() || text.size() > 1024 || text.front() != '/') return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

std::string quote_entry(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        if (prints(cp) && !(cp >= 0x80 && i - start == 1))
            out.append(text.substr(start, i - start));
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    out += '"';
    return out;
}

std::expected<std::vector<std::string>, ItemsRefusal> items(std::string_view field,
                                                            const std::vector<std::string>& list,
                                                            bool (*check)(std::string_view)) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : list) {
        const std::string_view trimmed = script_text::trim(entry);
        if (trimmed.empty() || seen.contains(trimmed)) continue;
        if (!check(trimmed))
            return std::unexpected(
                ItemsRefusal{std::string(field), quote_entry(trimmed) + " is not a valid entry"});
        seen.emplace(trimmed);
        kept.emplace_back(trimmed);
    }
    if (kept.size() > kMaxEntries)
        return std::unexpected(ItemsRefusal{std::string(field), "at most 50 entries"});
    return kept;
}

std::string quoted(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ' ';
        out += shell::quote(t);
    }
    return out;
}

std::string_view fixed_script() {
    return kFixed;
}

std::string script(const std::vector<std::string>& packages,
                   const std::vector<std::string>& sysctls, const std::vector<std::string>& files) {
    std::string out(kFixed);
    out += "echo '@@PKG@@'\n";
    if (!packages.empty())
        out += "if [ -n \"$pm\" ]; then for p in " + quoted(packages) +
               "; do printf 'p\\t%s\\t%s\\n' \"$p\" \"$(pv \"$p\")\"; done; fi\n";
    out += "echo '@@SYSCTL@@'\n";
    if (!sysctls.empty()) out += "for k in " + quoted(sysctls) + "; do sv \"$k\"; done\n";
    out += "echo '@@FILES@@'\n";
    if (!files.empty()) out += "for f in " + quoted(files) + "; do fh \"$f\"; done\n";
    out += "echo '@@END@@'\n";
    return out;
}

std::expected<HostFacts, std::string> parse(const models::CommandOutput& output) {
    redaction::wait_for_preload();
    const std::string text = redaction::redact_now(output.stdout_text);
    const auto map = sections(text);
    if (!map.contains("END")) {
        const std::string_view err = script_text::trim(output.stderr_text);
        if (!err.empty()) return std::unexpected(std::string(err));
        return std::unexpected(
            fmt::format("remote command exited with status {}", output.exit_code));
    }
    HostFacts facts;
    const std::string_view os = section(map, "OS");
    if (!script_text::trim(os).empty()) facts.os = health_collector::parse_os_name(os);
    for (std::string_view line : lines_of(section(map, "KERNEL"))) {
        const std::string_view t = script_text::trim(line);
        if (!t.empty()) {
            facts.kernel = std::string(t);
            break;
        }
    }
    facts.ports = read_ports(section(map, "PORTS"));
    {
        const auto lines = lines_of(section(map, "UNITS"));
        if (!lines.empty() && script_text::trim(lines.front()) == "tool systemd") {
            std::vector<std::string> units;
            for (std::size_t i = 1; i < lines.size(); ++i) {
                const std::string_view t = script_text::trim(lines[i]);
                if (t.find('.') != std::string_view::npos) units.emplace_back(t);
            }
            std::sort(units.begin(), units.end());
            units.erase(std::unique(units.begin(), units.end()), units.end());
            facts.units = std::move(units);
        }
    }
    for (std::string_view line : lines_of(section(map, "PKG"))) {
        const auto parts = split_tabs(line, 3);
        if (parts.size() != 3 || parts[0] != "p") continue;
        const std::string_view version = script_text::trim(parts[2]);
        facts.packages.insert_or_assign(
            std::string(parts[1]),
            version.empty() ? std::nullopt : std::optional<std::string>(std::string(version)));
    }
    for (std::string_view line : lines_of(section(map, "SYSCTL"))) {
        const auto parts = split_tabs(line, 4);
        if (parts.size() != 4 || parts[0] != "s" || parts[2].size() != 1) continue;
        if (parts[2] == "0")
            facts.sysctls.insert_or_assign(std::string(parts[1]), std::nullopt);
        else if (parts[2] == "1")
            facts.sysctls.insert_or_assign(std::string(parts[1]),
                                           std::string(script_text::trim(parts[3])));
    }
    for (std::string_view line : lines_of(section(map, "FILES"))) {
        const auto parts = split_tabs(line, 3);
        if (parts.size() != 3 || parts[0] != "f") continue;
        facts.files.insert_or_assign(std::string(parts[1]),
                                     std::string(script_text::trim(parts[2])));
    }
    return facts;
}

}  // namespace klv::host_compare
