#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "files/sync/commands.hpp"
#include "files/sync/folder_sync.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "os/shell.hpp"

namespace klv::folder_sync {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2";

struct Pending {
    // The open parent folder, closed when the last folder below it that waits to be read has
    // been opened; null for the root.
    std::shared_ptr<UniqueFd> parent;
    std::string name;  // in the parent
    std::filesystem::path path;
    std::string relative;
};

std::string os_error(int code) {
    return std::strerror(code);
}

std::int64_t local_seconds(const struct stat& st) {
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const auto nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    if (nsec < 0 || nsec >= 1000000000) return 0;
    // The distance from the epoch with its fraction dropped, negated before 1970.
    if (sec < 0 && nsec > 0) return sec + 1;
    return sec;
}

bool all_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<Kind> kind_of(std::string_view field) {
    if (field.empty()) return std::nullopt;
    if (field.size() == 1) {
        if (field == "f") return Kind::file;
        if (field == "d") return Kind::dir;
        return Kind::other;
    }
    if (field.size() <= 9) {
        std::string_view hex = field;
        if (hex.starts_with('+')) hex.remove_prefix(1);
        if (!all_hex(hex)) return std::nullopt;
        std::uint64_t mode = 0;
        const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), mode, 16);
        if (ec != std::errc{} || ptr != hex.data() + hex.size() || mode > 0xFFFFFFFFu)
            return std::nullopt;
        const auto type = mode & 0170000;
        if (type == 0100000) return Kind::file;
        if (type == 0040000) return Kind::dir;
        return Kind::other;
    }
    if (field[0] == '-') return Kind::file;
    if (field[0] == 'd') return Kind::dir;
    return Kind::other;
}

std::optional<std::uint64_t> unsigned_field(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int64_t saturated(long double v) {
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    if (v >= static_cast<long double>(hi)) return hi;
    if (v <= static_cast<long double>(lo)) return lo;
    return static_cast<std::int64_t>(v);
}

}  // namespace

bool listable(std::string_view text) {
    return text.find('\n') == std::string_view::npos &&
           text.find(kReplacement) == std::string_view::npos;
}

bool name_matches(std::string_view pattern, std::string_view name) {
    // The greedy matcher with one backtrack point: the last "*" seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool excluded(const std::vector<std::string>& patterns, std::string_view name) {
    for (const auto& pattern : patterns)
        if (name_matches(pattern, name)) return true;
    return false;
}

std::optional<std::string> exclude_refusal(const std::vector<std::string>& patterns) {
    if (patterns.size() > kMaxExcludes) return std::string("at most 64 excludes");
    for (const auto& pattern : patterns) {
        const bool bad =
            pattern.empty() || pattern.size() > kMaxPatternBytes || pattern == "." ||
            pattern == ".." ||
            pattern.find_first_of(std::string_view("/\\[]\0\n\r", 7)) != std::string::npos;
        if (bad)
            return fmt::format(
                "the exclude {} must be a name, with * and ? as wildcards (no /, [ ] or \\)",
                remote_permissions::quoted_literal(pattern));
    }
    return std::nullopt;
}

std::expected<Listing, std::string> walk_local(const std::filesystem::path& root,
                                               const std::vector<std::string>& excludes,
                                               const std::atomic<bool>& cancel) {
    Listing listing;
    std::vector<Pending> stack;
    stack.push_back({nullptr, {}, root, {}});
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (cancel.load()) return std::unexpected(std::string(kCancelledCompare));
        const int fd = folder.parent ? ::openat(folder.parent->get(), folder.name.c_str(),
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                     : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder.parent.reset();
        if (fd < 0)
            return std::unexpected(
                fmt::format("cannot read {}: {}", text(folder.path), os_error(errno)));
        auto self = std::make_shared<UniqueFd>(fd);
        const int listed = ::dup(fd);
        DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
        if (dir == nullptr) {
            const int code = errno;
            if (listed >= 0) ::close(listed);
            return std::unexpected(
                fmt::format("cannot read {}: {}", text(folder.path), os_error(code)));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0)
                    return std::unexpected(
                        fmt::format("cannot read {}: {}", text(folder.path), os_error(errno)));
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!utf8::is_valid(name) || !listable(name) || excluded(excludes, name)) continue;
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(fmt::format(
                    "cannot read {}: {}", text(folder.path / std::string(name)), os_error(errno)));
            Side side;
            side.kind = S_ISDIR(st.st_mode)   ? Kind::dir
                        : S_ISREG(st.st_mode) ? Kind::file
                                              : Kind::other;
            side.size = side.kind == Kind::file ? static_cast<std::uint64_t>(st.st_size) : 0;
            side.mtime = local_seconds(st);
            std::string relative = folder.relative.empty()
                                       ? std::string(name)
                                       : folder.relative + "/" + std::string(name);
            if (side.kind == Kind::dir)
                stack.push_back(
                    {self, std::string(name), folder.path / std::string(name), relative});
            listing.insert_or_assign(std::move(relative), side);
            if (listing.size() > kMaxEntries)
                return std::unexpected(fmt::format(
                    "{} holds more than 50000 entries; choose a smaller folder or exclude more",
                    text(root)));
        }
    }
    return listing;
}

std::string listing_script(std::string_view folder, const std::vector<std::string>& excludes) {
    std::string find = "find . ! -path . \\( -name " + shell::quote("*\n*");
    for (const auto& pattern : excludes)
        find += " -o -name " + shell::quote(pattern);
    find += " \\) -prune -o";
    std::string script = prologue(folder);
    script += "LC_ALL=C; export LC_ALL\n";
    script += "if [ \"$(find . -prune -printf %y 2>/dev/null)\" = d ]; then\n";
    script += "{ " + find +
              " -printf '%y\t%s\t%T@\t%p\\n'; echo \"KLV_SYNC_END $?\"; } | head -n 50002\n";
    script += "elif stat -c %f . >/dev/null 2>&1; then\n";
    script += "{ " + find +
              " -exec stat -c '%f\t%s\t%Y\t%n' {} +; echo \"KLV_SYNC_END $?\"; } | head -n 50002\n";
    script += "else\n";
    script +=
        "{ " + find +
        " -exec stat -f '%Sp\t%z\t%m\t%N' {} +; echo \"KLV_SYNC_END $?\"; } | head -n 50002\n";
    script += "fi\n";
    return script;
}

std::optional<std::int64_t> whole_seconds(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    const std::string_view whole = s.substr(0, i);
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        fraction = s.substr(i + 1, j - i - 1);
        i = j;
    }
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (i < s.size()) {
        // Only an exponent may follow; that form alone is read as floating point.
        if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const std::size_t digits = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        if (j == digits || j != s.size()) return std::nullopt;
        const std::string number(text.starts_with('+') ? text.substr(1) : text);
        long double value = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ptr != number.data() + number.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) {
            // Too large either way saturates; too small is zero.
            const bool big =
                number.find("e-") == std::string::npos && number.find("E-") == std::string::npos;
            if (!big) return negative ? std::int64_t{-1} : std::int64_t{0};
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
        if (ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
        return saturated(std::floor(value));
    }
    // The digits before the point, exactly; saturated when they do not fit.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : whole) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
            break;
        }
        magnitude = magnitude * 10 + d;
    }
    const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return overflow || magnitude > max ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(magnitude);
    if (has_fraction && !overflow) ++magnitude;  // rounded down below zero
    if (overflow || magnitude > max) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::expected<Listing, std::string> parse_remote_listing(std::string_view reply,
                                                         std::string_view folder,
                                                         const ReplyRun& run) {
    const auto stopped = [&](std::string_view lead) {
        return remote_permissions::failure(
                   models::CommandOutput{
                       {}, std::string(run.stderr_text), run.exit_code, run.exit_code == 0},
                   fmt::format("{} {}", lead, folder))
            .display();
    };
    if (reply.find("[Kelvantrim: stdout truncated") != std::string_view::npos)
        return std::unexpected(fmt::format(
            "the listing of {} is too long; choose a smaller folder or exclude more", folder));
    const auto unexpected = [&](std::string_view line) {
        return fmt::format("unexpected reply while listing {}: {}", folder, line);
    };
    Listing listing;
    std::size_t start = 0;
    while (start < reply.size()) {
        auto end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line == kNoFolderMarker)
            return std::unexpected(fmt::format("cannot list {}: {}", folder, kNoFolderText));
        if (line.starts_with(kEndMarker)) {
            if (utf8::trim(line.substr(kEndMarker.size())) != "0")
                return std::unexpected(stopped("cannot read everything in"));
            return listing;
        }
        if (line.find(kMask) != std::string_view::npos)
            return std::unexpected(fmt::format(
                "a name in {} matches a stored secret and was masked in the server's reply; "
                "exclude it or rename it",
                folder));
        std::array<std::string_view, 3> fields;
        std::size_t at = 0;
        bool short_line = false;
        for (auto& field : fields) {
            const auto tab = line.find('\t', at);
            if (tab == std::string_view::npos) {
                short_line = true;
                break;
            }
            field = line.substr(at, tab - at);
            at = tab + 1;
        }
        if (short_line) return std::unexpected(unexpected(line));
        const std::string_view path = line.substr(at);
        if (path == "." || path == "./") continue;
        if (!path.starts_with("./")) return std::unexpected(unexpected(line));
        const std::string_view relative = path.substr(2);
        if (!listable(relative)) continue;
        const auto kind = kind_of(fields[0]);
        if (!kind) return std::unexpected(unexpected(line));
        Side side{*kind, 0, 0};
        if (*kind == Kind::file) {
            const auto size = unsigned_field(fields[1]);
            if (!size) return std::unexpected(unexpected(line));
            side.size = *size;
        }
        const auto seconds = whole_seconds(fields[2]);
        if (!seconds) return std::unexpected(unexpected(line));
        side.mtime = *seconds;
        listing.insert_or_assign(std::string(relative), side);
    }
    if (listing.size() > kMaxEntries)
        return std::unexpected(fmt::format(
            "{} holds more than 50000 entries; choose a smaller folder or exclude more", folder));
    return std::unexpected(stopped("cannot list"));
}

std::expected<Listing, DomainError> list_remote(TransferManager& transfers,
                                                const models::Server& server,
                                                std::string_view folder,
                                                const std::vector<std::string>& excludes,
                                                const child_cancel::Flag& cancel) {
    auto run = KLV_TRY(
        commands::files::sync_script(transfers, server, cancel, listing_script(folder, excludes)));
    const Reply reply{run.stdout_text, run.stderr_text, run.exit_code};
    auto after = after_marker(reply, "compare the folders");
    if (!after) return std::unexpected(DomainError::remote(after.error().display()));
    auto listing = parse_remote_listing(*after, folder, ReplyRun{run.stderr_text, run.exit_code});
    if (!listing) return std::unexpected(DomainError::remote(listing.error()));
    return std::move(*listing);
}

}  // namespace klv::folder_sync
