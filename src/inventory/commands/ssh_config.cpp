#include "inventory/commands/ssh_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "base/dirs.hpp"
#include "base/utf8.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/host_scan.hpp"

namespace klv::commands::servers {

namespace fs = std::filesystem;

namespace ssh_aliases {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// The end of the set that starts at `open` (the index of its "]"), or npos when it is not
// closed; `first` is where its members begin.
std::size_t set_end(std::string_view p, std::size_t open, std::size_t& first, bool& negated) {
    std::size_t i = open + 1;
    negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    first = i;
    // A "]" right at the start is a member, not the end.
    if (i < p.size() && p[i] == ']') ++i;
    return p.find(']', i);
}

bool in_set(std::string_view members, unsigned char c) {
    for (std::size_t k = 0; k < members.size();) {
        if (k + 2 < members.size() && members[k + 1] == '-') {
            if (c >= static_cast<unsigned char>(members[k]) &&
                c <= static_cast<unsigned char>(members[k + 2]))
                return true;
            k += 3;
        } else {
            if (c == static_cast<unsigned char>(members[k])) return true;
            ++k;
        }
    }
    return false;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view n, std::size_t ni) {
    while (pi < p.size()) {
        const char pc = p[pi];
        if (pc == '*') {
            while (pi < p.size() && p[pi] == '*')
                ++pi;
            if (pi == p.size()) return true;
            for (std::size_t k = ni; k <= n.size(); ++k)
                if (match_from(p, pi, n, k)) return true;
            return false;
        }
        if (ni >= n.size()) return false;
        if (pc == '?') {
            // One character, however many bytes it takes.
            ni += std::max<std::size_t>(1, utf8::sequence_length(n, ni));
            ++pi;
            continue;
        }
        if (pc == '[') {
            std::size_t first = 0;
            bool negated = false;
            const std::size_t close = set_end(p, pi, first, negated);
            if (close != std::string_view::npos) {
                const bool member =
                    in_set(p.substr(first, close - first), static_cast<unsigned char>(n[ni]));
                if (member == negated) return false;
                ++ni;
                pi = close + 1;
                continue;
            }
            // No closing "]": a literal "[".
        }
        if (pc != n[ni]) return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

std::mutex& limit_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::chrono::seconds>& limit_override() {
    static std::optional<std::chrono::seconds> value;
    return value;
}

std::chrono::seconds resolve_limit() {
    std::lock_guard lock(limit_mutex());
    return limit_override().value_or(kResolveLimit);
}

}  // namespace

std::vector<Entry> entries(std::string_view text) {
    std::vector<Entry> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        // A comment starts at a "#" after a blank or "="; one inside a word belongs to it.
        for (std::size_t i = 1; i < line.size(); ++i)
            if (line[i] == '#' && (blank(line[i - 1]) || line[i - 1] == '=')) {
                line = line.substr(0, i);
                break;
            }
        std::size_t k = 0;
        while (k < line.size() && ascii_letter(line[k]))
            ++k;
        const std::string_view keyword = line.substr(0, k);
        Entry::Keyword kind;
        if (same_word(keyword, "host"))
            kind = Entry::Keyword::host;
        else if (same_word(keyword, "include"))
            kind = Entry::Keyword::include;
        else
            continue;
        std::string_view rest = line.substr(k);
        std::string_view after = rest;
        while (!after.empty() && blank(after.front()))
            after.remove_prefix(1);
        std::string_view value;
        if (!after.empty() && after.front() == '=')
            value = after.substr(1);
        else if (after.size() < rest.size())
            value = trim_blanks(after);
        else
            continue;  // the keyword runs into other characters ("Host2 ...")
        std::string words;
        std::remove_copy(value.begin(), value.end(), std::back_inserter(words), '"');
        std::string_view w = words;
        for (std::size_t i = 0; i < w.size();) {
            while (i < w.size() && blank(w[i]))
                ++i;
            std::size_t j = i;
            while (j < w.size() && !blank(w[j]))
                ++j;
            if (j > i) out.push_back({kind, std::string(w.substr(i, j - i))});
            i = j;
        }
    }
    return out;
}

bool matches(std::string_view pattern, std::string_view name) {
    if (!name.empty() && name.front() == '.' && (pattern.empty() || pattern.front() != '.'))
        return false;
    return match_from(pattern, 0, name, 0);
}

std::vector<fs::path> expand(std::string_view pattern) {
    std::vector<fs::path> paths{pattern.starts_with("/") ? fs::path("/") : fs::path()};
    std::size_t pos = 0;
    while (pos <= pattern.size()) {
        const std::size_t slash = pattern.find('/', pos);
        const std::string_view component = pattern.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        pos = slash == std::string_view::npos ? pattern.size() + 1 : slash + 1;
        if (component.empty()) continue;
        std::vector<fs::path> next;
        for (const auto& base : paths) {
            if (!has_wildcard(component)) {
                next.push_back(base / component);
                continue;
            }
            std::vector<std::string> names;
            std::error_code ec;
            fs::directory_iterator it(base.empty() ? fs::path(".") : base, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                if (matches(component, name)) names.push_back(std::move(name));
            }
            std::sort(names.begin(), names.end());
            for (const auto& name : names)
                next.push_back(base / name);
        }
        paths = std::move(next);
    }
    return paths;
}

fs::path Walker::include_path(std::string_view word) const {
    if (word.starts_with("~/")) return home_ / word.substr(2);
    if (word.starts_with("/")) return fs::path(word);
    return ssh_dir_ / word;
}

void Walker::walk(const fs::path& path, int depth) {
    if (depth > kMaxDepth || seen_.size() >= kMaxFiles) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize)
        return;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    const std::string key = ec ? path.string() : canonical.string();
    if (!seen_.insert(key).second) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return;
    for (const auto& entry : entries(utf8::to_lossy(bytes.str()))) {
        if (entry.keyword == Entry::Keyword::host) {
            patterns_.push_back(entry.word);
            continue;
        }
        for (const auto& included : expand(include_path(entry.word).string()))
            walk(included, depth + 1);
    }
}

std::string resolve_config(const fs::path& home) {
    const fs::path config = home / ".ssh" / "config";
    struct stat st {};
    // "none" reads no file at all, as an empty configuration would.
    return ::stat(config.c_str(), &st) == 0 ? config.string() : std::string("none");
}

namespace testing {
void set_resolve_limit(std::optional<std::chrono::seconds> limit) {
    std::lock_guard lock(limit_mutex());
    limit_override() = limit;
}
}  // namespace testing

}  // namespace ssh_aliases

namespace {

bool alias_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._@%+:-").find(c) != std::string_view::npos;
}

}  // namespace

nlohmann::ordered_json to_json(const SshConfigOutput& output) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = output.code ? nlohmann::ordered_json(*output.code) : nullptr;
    out["stdout"] = output.stdout_text;
    out["stderr"] = output.stderr_text;
    return out;
}

std::expected<SshConfigOutput, DomainError> ssh_config_list() {
    auto home = dirs::home();
    if (!home || home->empty())
        return std::unexpected(DomainError::remote("cannot find your home directory"));
    const fs::path ssh_dir = *home / ".ssh";
    ssh_aliases::Walker walker(ssh_dir, *home);
    walker.walk(ssh_dir / "config", 0);
    for (const auto& path : ssh_aliases::expand((ssh_dir / "config.d" / "*").string()))
        walker.walk(path, 0);
    SshConfigOutput out;
    out.code = 0;
    const auto& patterns = walker.patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0) out.stdout_text += '\n';
        out.stdout_text += patterns[i];
    }
    return out;
}

std::expected<SshConfigOutput, DomainError> ssh_config_resolve(std::string_view alias) {
    if (alias.empty() || alias.size() > 255 || alias.front() == '-' ||
        !std::all_of(alias.begin(), alias.end(), alias_char))
        return std::unexpected(DomainError::validation(
            "alias", "SSH aliases may only contain letters, digits and . _ @ % + : -"));
    auto home = dirs::home();
    if (!home || home->empty())
        return std::unexpected(DomainError::remote("cannot find your home directory"));
    auto run = host_identity::run_bounded(
        {"ssh", "-G", "-F", ssh_aliases::resolve_config(*home), "--", std::string(alias)},
        ssh_aliases::resolve_limit());
    if (!run) {
        const Error& e = run.error();
        // A start failure carries the system's reason; anything else is the time bound.
        if (const auto* reason = e.find("errno"))
            return std::unexpected(
                DomainError::remote(fmt::format("could not run {}: {}", "ssh", reason->message)));
        return std::unexpected(DomainError::remote(e.display()));
    }
    SshConfigOutput out;
    if (run->exit_code >= 0) out.code = run->exit_code;
    out.stdout_text = utf8::to_lossy(run->out);
    out.stderr_text = utf8::to_lossy(run->err);
    return out;
}

}  // namespace klv::commands::servers

namespace klv::commands::ssh_config {

void register_commands(dispatch::CommandTable& table) {
    using Reply = std::expected<nlohmann::ordered_json, DomainError>;
    constexpr auto reply = [](std::expected<servers::SshConfigOutput, DomainError> out) -> Reply {
        if (!out) return std::unexpected(out.error());
        return servers::to_json(*out);
    };
    table.add("ssh_config_list", [reply](AppState& state) -> Reply {
        if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
        return reply(servers::ssh_config_list());
    });
    table.add_blocking(
        "ssh_config_resolve",
        [reply](AppState& state, dispatch::Arg<"alias", std::string> alias) -> Reply {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            return reply(servers::ssh_config_resolve(*alias));
        });
}

}  // namespace klv::commands::ssh_config
