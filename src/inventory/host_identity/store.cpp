#include "inventory/host_identity/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "inventory/host_identity/known_hosts.hpp"

namespace klv::host_identity {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The whitespace-separated fields of a line, at most `limit` (the last holds the rest).
std::vector<std::string_view> fields(std::string_view line, std::size_t limit = 64) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && out.size() < limit) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i >= line.size()) break;
        std::size_t end = i;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

bool names_match(std::string_view names, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = names.find(',', start);
        const auto one =
            names.substr(start, comma == std::string_view::npos ? names.npos : comma - start);
        if (!one.starts_with("|") && ascii::iequals(one, name)) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// The trusted line `line` is for `name`, or nothing.
std::optional<TrustedLine> trusted_line(std::string_view line, std::string_view name) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    if (i >= line.size() || line[i] == '#' || line[i] == '@') return std::nullopt;
    // The names first, without splitting the line: most lines of a large store are for others.
    std::size_t names_end = i;
    while (names_end < line.size() && !is_blank(line[names_end]))
        ++names_end;
    if (!names_match(line.substr(i, names_end - i), name)) return std::nullopt;
    const auto f = fields(line.substr(i), 3);
    if (f.size() < 3) return std::nullopt;
    if (!names_match(f[0], name)) return std::nullopt;
    const auto key = fields(f[2], 1);  // the key without a comment
    if (key.empty() || !decode_base64(key[0])) return std::nullopt;
    std::string_view text = line;
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return TrustedLine{std::string(text), std::string(f[1]), std::string(key[0])};
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("write failed", errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return std::unexpected(Error::from_errno("fsync failed", errno));
    return {};
}

Result<std::string> read_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno("fstat failed", errno));
    if (static_cast<std::uintmax_t>(st.st_size) > kKnownHostsLimit)
        return std::unexpected(Error(std::string(kLimitMessage)));
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("read failed", errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

// The file's text; an empty text when `missing_ok` and it does not exist.
Result<std::string> read_checked(const std::filesystem::path& path, bool missing_ok) {
    auto fd = detail::open_checked(path, O_RDONLY);
    if (!fd) {
        const auto* link = fd.error().find("errno");
        if (missing_ok && link && link->code == ENOENT) return std::string();
        return std::unexpected(std::move(fd.error()));
    }
    UniqueFd owned(*fd);
    return read_fd(owned.get());
}

// Replaces `path` with `text` in one step (a new file beside it, synced, renamed over).
Status replace_file(const std::filesystem::path& path, std::string_view text) {
    if (text.size() > kKnownHostsLimit) return std::unexpected(Error(std::string(kLimitMessage)));
    return files::write_file_atomically(path, text, 0600);
}

Status append_checked(const std::filesystem::path& path, std::string_view text, bool create) {
    auto opened = detail::open_checked(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
    if (!opened) return std::unexpected(std::move(opened.error()));
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(Error::from_errno("fstat failed", errno));
    std::string out;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1)
            return std::unexpected(Error::from_errno("read failed", errno));
        if (last != '\n') out += '\n';
    }
    out += text;
    if (static_cast<std::uintmax_t>(st.st_size) + out.size() > kKnownHostsLimit)
        return std::unexpected(Error(std::string(kLimitMessage)));
    if (::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(Error::from_errno("fchmod failed", errno));
    return write_all(fd.get(), out);
}

std::vector<std::string> texts(std::vector<TrustedLine> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (auto& l : lines)
        out.push_back(std::move(l.text));
    return out;
}

}  // namespace

Result<int> detail::open_checked(const std::filesystem::path& path, int flags) {
    // O_NOFOLLOW: a link planted at the path would redirect the mode change and every write.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::from_errno("cannot open " + path.string(), errno));
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(Error::from_errno("cannot open " + path.string(), errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Error(path.string() + " is not a regular file"));
    if (st.st_uid != ::geteuid())
        return std::unexpected(Error(path.string() + " belongs to another user"));
    return owned.release();
}

std::vector<TrustedLine> trusted_in(std::string_view text, std::string_view name) {
    std::vector<TrustedLine> out;
    for_each_line(text, [&](std::string_view line) {
        if (line.size() < name.size()) return;
        if (auto t = trusted_line(line, name)) out.push_back(std::move(*t));
    });
    return out;
}

std::filesystem::path removed_path(const std::filesystem::path& known_hosts) {
    auto p = known_hosts;
    p += ".removed";
    return p;
}

Result<std::string> KnownHostsStore::read() const {
    auto text = read_checked(path_, false);
    if (!text)
        return std::unexpected(text.error().context("failed to read Kelvantrim known_hosts"));
    return text;
}

Result<std::vector<TrustedLine>> KnownHostsStore::lines_for(std::string_view name) const {
    const auto text = KLV_TRY(read());
    return trusted_in(text, name);
}

Status KnownHostsStore::append_trusted(std::span<const std::string> lines) {
    if (lines.empty()) return {};
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    auto st = append_checked(path_, text, false);
    if (!st && st.error().message() != kLimitMessage)
        return std::unexpected(st.error().context("failed to write Kelvantrim known_hosts"));
    return st;
}

Result<std::vector<TrustedLine>> KnownHostsStore::drop_name(std::string_view name,
                                                            std::span<const TrustedLine> keep) {
    const auto text = KLV_TRY(read());
    std::vector<TrustedLine> dropped;
    std::string out;
    out.reserve(text.size());
    for_each_line(text, [&](std::string_view line) {
        auto t = trusted_line(line, name);
        const bool kept = t && std::any_of(keep.begin(), keep.end(), [&](const TrustedLine& k) {
                              return k.type == t->type && k.key == t->key;
                          });
        if (!t || kept) {
            out += line;
            out += '\n';
            return;
        }
        // Keep the line for its other names.
        const auto start = line.find_first_not_of(" \t");
        const auto names_end = line.find_first_of(" \t", start);
        std::string rest;
        std::string_view names = line.substr(start, names_end - start);
        std::size_t at = 0;
        for (;;) {
            const auto comma = names.find(',', at);
            const auto one = names.substr(at, comma == names.npos ? names.npos : comma - at);
            if (!(!one.starts_with("|") && ascii::iequals(one, name))) {
                if (!rest.empty()) rest += ',';
                rest += one;
            }
            if (comma == names.npos) break;
            at = comma + 1;
        }
        if (!rest.empty()) {
            out += rest;
            out += line.substr(names_end);
            out += '\n';
        }
        dropped.push_back(std::move(*t));
    });
    if (dropped.empty()) return dropped;
    if (auto st = replace_file(path_, out); !st)
        return std::unexpected(st.error().context("failed to write Kelvantrim known_hosts"));
    return dropped;
}

Result<bool> KnownHostsStore::is_removed(std::string_view name) const {
    return host_identity::is_removed(removed_path(), name);
}

Result<std::unordered_set<std::string>> KnownHostsStore::removed_names() const {
    auto text = read_checked(removed_path(), true);
    if (!text) return std::unexpected(text.error().context("failed to read known_hosts.removed"));
    std::unordered_set<std::string> out;
    for_each_line(*text, [&](std::string_view line) { out.emplace(line); });
    return out;
}

Status KnownHostsStore::mark_removed(std::string_view name) {
    if (KLV_TRY(is_removed(name))) return {};
    auto st = append_checked(removed_path(), std::string(name) + "\n", true);
    if (!st) return std::unexpected(st.error().context("failed to write known_hosts.removed"));
    return {};
}

Status KnownHostsStore::unmark_removed(std::string_view name) {
    auto text = read_checked(removed_path(), true);
    if (!text) return std::unexpected(text.error().context("failed to read known_hosts.removed"));
    std::string out;
    bool found = false;
    for_each_line(*text, [&](std::string_view line) {
        if (line == name) {
            found = true;
            return;
        }
        out += line;
        out += '\n';
    });
    if (!found) return {};
    if (auto st = replace_file(removed_path(), out); !st)
        return std::unexpected(st.error().context("failed to write known_hosts.removed"));
    return {};
}

Result<KnownHostsStore> store() {
    auto path = known_hosts_path();
    if (!path) return std::unexpected(Error(std::string(kNotInitializedMessage)));
    return KnownHostsStore(std::move(*path));
}

std::mutex& known_hosts_mutation_lock() {
    static std::mutex lock;
    return lock;
}

Result<std::vector<std::string>> trusted_lines(std::string_view route_target) {
    const auto address = parse_route_target(route_target);
    if (!address) return std::unexpected(Error("not a route target: " + std::string(route_target)));
    const auto s = KLV_TRY(store());
    return texts(KLV_TRY(s.lines_for(known_hosts_target(address->first, address->second))));
}

Result<std::vector<std::string>> trusted_host_lines(std::string_view host, std::uint16_t port,
                                                    std::span<const Endpoint> hops) {
    const auto s = KLV_TRY(store());
    return texts(KLV_TRY(s.lines_for(reached_name(host, port, hops))));
}

Result<std::vector<std::string>> shareable_host_keys(std::string_view host, std::uint16_t port) {
    const auto s = KLV_TRY(store());
    std::vector<std::string> out;
    for (const auto& line : KLV_TRY(s.lines_for(known_hosts_target(host, port))))
        out.push_back(line.type + " " + line.key);
    return out;
}

std::vector<std::string> adoptable_lines(std::string_view text, std::string_view name) {
    std::vector<std::string> out;
    for_each_line(text, [&](std::string_view line) {
        const auto f = fields(line);
        if (f.size() != 3 || !ascii::iequals(f[0], name) || f[0].starts_with("|") ||
            f[0].starts_with("@"))
            return;
        if (!is_accepted_key_type(f[1])) return;
        const auto blob = decode_base64(f[2]);
        if (!blob || blob_key_type(*blob) != f[1]) return;
        out.push_back(std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]));
    });
    return out;
}

Status append_trusted(std::span<const std::string> lines) {
    auto s = KLV_TRY(store());
    return s.append_trusted(lines);
}

Result<bool> is_removed(const std::filesystem::path& removed_file, std::string_view target) {
    auto text = read_checked(removed_file, true);
    if (!text) return std::unexpected(text.error().context("failed to read known_hosts.removed"));
    bool found = false;
    for_each_line(*text, [&](std::string_view line) { found = found || line == target; });
    return found;
}

}  // namespace klv::host_identity
