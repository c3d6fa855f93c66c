#include "files/access/listing.hpp"

#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "ssh/capture.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::ftp_manager {

bool listable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace klv::ftp_manager

namespace klv::sftp_manager {

using sftp_client::FileAttrs;
using sftp_client::SftpResult;

namespace {

constexpr std::size_t kShellCap = 4 * 1024 * 1024;

std::string_view trim(std::string_view s) {
    return sftp_client::trim_space(s);
}

// The white-space separated fields of a line (Unicode white space), as views into it.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_field = false;
    while (i < line.size()) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_at(line, i, len);
        const bool ws = utf8::is_white_space(c);
        if (ws && in_field) {
            out.push_back(line.substr(start, i - start));
            in_field = false;
        } else if (!ws && !in_field) {
            start = i;
            in_field = true;
        }
        i += len;
    }
    if (in_field) out.push_back(line.substr(start));
    return out;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s, bool plus = true) {
    if (plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T d = T(c - '0');
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = T(v * 10 + d);
    }
    return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool neg = false;
    if (s.starts_with('-') || s.starts_with('+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    auto v = parse_unsigned<std::uint64_t>(s, false);
    if (!v) return std::nullopt;
    if (neg) {
        if (*v > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
        return *v == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(*v);
    }
    if (*v > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(*v);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

std::int64_t civil_year_of(std::int64_t epoch_seconds) {
    std::int64_t z = (epoch_seconds >= 0 ? epoch_seconds : epoch_seconds - 86399) / 86400;
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return y + (m <= 2);
}

bool date_exists(std::int64_t y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const unsigned max = m == 2 && leap ? 29 : kDays[m - 1];
    return d <= max;
}

std::string_view strip_cut_note(std::string_view out, bool& cut) {
    const std::string note = ssh_manager::truncation_note("stdout");
    cut = out.ends_with(note);
    if (cut) out.remove_suffix(note.size());
    return out;
}

std::string redacted(std::string_view text) {
    return redaction::redact(text);
}

}  // namespace

SftpResult<std::string> resolve_path(sftp_client::SftpClient& client, std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    if (path == "~" || path.starts_with("~/")) {
        auto home = client.realpath();
        if (!home) return home;
        std::string_view rest = path.substr(1);
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty()) return home;
        return sftp_client::remote_join(*home, rest);
    }
    // "~user" alone goes to the server; the rest is joined here, so that a link at its end is
    // named, never resolved.
    if (client.has_extension(sftp_client::kExpandPath)) {
        const auto slash = path.find('/');
        auto home = client.expand_path(path.substr(0, slash));
        if (!home || slash == std::string_view::npos) return home;
        std::string_view rest = path.substr(slash);
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty()) return home;
        return sftp_client::remote_join(*home, rest);
    }
    return sftp_client::sftp_fail(sftp_client::SftpError::message(
        fmt::format("the server cannot resolve {}; use an absolute path", path)));
}

models::RemoteStat remote_stat_from(std::string_view path, const FileAttrs& attrs) {
    models::RemoteStat s;
    s.path = std::string(path);
    if (attrs.permissions) {
        switch (*attrs.permissions & sftp_client::kTypeMask) {
            case sftp_client::kTypeLink:
                s.kind = "symlink";
                break;
            case sftp_client::kTypeFile:
                s.kind = "file";
                break;
            case sftp_client::kTypeDir:
                s.kind = "dir";
                break;
            default:
                s.kind = "other";
        }
        s.permissions = sftp_client::mode_string(*attrs.permissions);
        s.mode = fmt::format("{:04o}", *attrs.permissions & 07777);
    } else {
        s.kind = "unknown";
        s.permissions = "?---------";
    }
    s.size = attrs.size;
    s.uid = attrs.uid;
    s.gid = attrs.gid;
    if (attrs.mtime) s.modified = *attrs.mtime;
    return s;
}

Error shell_failure(const models::CommandOutput& output, std::string_view context) {
    const auto err = trim(output.stderr_text);
    if (!err.empty()) return Error(fmt::format("{}: {}", context, err));
    return Error(
        fmt::format("{}: the remote command exited with status {}", context, output.exit_code));
}

Result<std::uint32_t> parse_mode(std::string_view text) {
    if (text.size() != 3 && text.size() != 4)
        return fail("chmod mode must be a 3- or 4-digit octal value");
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return fail("chmod mode must be a 3- or 4-digit octal value");
        v = v * 8 + std::uint32_t(c - '0');
    }
    return v;
}

std::optional<std::string> normalize_home(std::string_view text) {
    while (text.ends_with('\r'))
        text.remove_suffix(1);
    if (!text.starts_with('/')) return std::nullopt;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_at(text, i, len);
        if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
        i += len;
    }
    while (text.ends_with('/'))
        text.remove_suffix(1);
    if (text.empty()) return std::string("/");
    return std::string(text);
}

std::optional<std::string> parse_home(std::string_view output) {
    if (output.ends_with("\r\n"))
        output.remove_suffix(2);
    else if (output.ends_with('\n'))
        output.remove_suffix(1);
    std::size_t end = output.size();
    while (true) {
        const auto nl = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = output.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > 19 && line.starts_with(kHomeMarker))
            return normalize_home(line.substr(kHomeMarker.size()));
        if (nl == std::string_view::npos) return std::nullopt;
        end = nl;
    }
}

std::optional<std::string> after_fields(std::string_view line, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t len = 0;
        while (i < line.size() && utf8::is_white_space(utf8::decode_at(line, i, len)))
            i += len;
        if (i >= line.size()) return std::nullopt;
        while (i < line.size() && !utf8::is_white_space(utf8::decode_at(line, i, len)))
            i += len;
    }
    if (i >= line.size() || line[i] != ' ') return std::nullopt;
    const auto rest = line.substr(i + 1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::int64_t> posix_ls_time(std::string_view month, std::string_view day,
                                          std::string_view time_or_year, std::int64_t offset,
                                          std::int64_t now) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    unsigned m = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (month.size() != 3) break;
        bool same = true;
        for (std::size_t k = 0; k < 3; ++k) {
            char c = month[k];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = same && c == kMonths[i][k];
        }
        if (same) m = i + 1;
    }
    if (m == 0) return std::nullopt;
    const auto d = parse_unsigned<std::uint32_t>(day);
    if (!d) return std::nullopt;
    if (time_or_year.find(':') != std::string_view::npos) {
        const auto colon = time_or_year.find(':');
        const auto hh = parse_unsigned<std::uint32_t>(time_or_year.substr(0, colon), false);
        const auto mm = parse_unsigned<std::uint32_t>(time_or_year.substr(colon + 1), false);
        if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
        const std::int64_t local_now = now + offset;
        const std::int64_t year = civil_year_of(local_now);
        for (std::int64_t y : {year, year - 1}) {
            if (!date_exists(y, m, *d)) continue;
            const std::int64_t local =
                days_from_civil(y, m, *d) * 86400 + std::int64_t(*hh) * 3600 + *mm * 60;
            if (local <= local_now + 86400) return local - offset;
        }
        return std::nullopt;
    }
    const auto y = parse_signed(time_or_year);
    if (!y || *y < -1'000'000 || *y > 1'000'000 || !date_exists(*y, m, *d)) return std::nullopt;
    return days_from_civil(*y, m, *d) * 86400 - offset;
}

Result<std::vector<models::RemoteFile>> parse_shell_listing(std::string_view path,
                                                            const ssh_manager::RemoteRun& run) {
    bool cut = false;
    const std::string_view out = strip_cut_note(run.stdout_text, cut);
    bool posix = false, in_links = false, end_seen = false;
    std::int64_t offset = 0, now = std::int64_t(std::time(nullptr));
    std::set<std::string, std::less<>> link_dirs;
    std::vector<models::RemoteFile> entries;
    std::size_t at = 0;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        if (nl == std::string_view::npos) nl = out.size();
        std::string_view line = out.substr(at, nl - at);
        at = nl + 1;
        const auto t = trim(line);
        if (t == kLsEnd) {
            end_seen = true;
            continue;
        }
        if (t == kLsGnu) {
            posix = false;
            in_links = false;
            continue;
        }
        if (t.size() >= 23 && t.starts_with(kLsPlain)) {
            posix = true;
            in_links = false;
            const auto words = fields_of(t.substr(kLsPlain.size()));
            offset = 0;
            if (!words.empty()) {
                const auto w = words[0];
                if (w.size() == 5 && (w[0] == '+' || w[0] == '-')) {
                    const auto hh = parse_unsigned<std::uint32_t>(w.substr(1, 2), false);
                    const auto mm = parse_unsigned<std::uint32_t>(w.substr(3, 2), false);
                    if (hh && mm && *hh < 15 && *mm < 60)
                        offset = (w[0] == '-' ? -1 : 1) * std::int64_t(*hh * 3600 + *mm * 60);
                }
            }
            now = std::int64_t(std::time(nullptr));
            if (words.size() > 1)
                if (auto n = parse_signed(words[1])) now = *n;
            continue;
        }
        if (t == kLinkDirs) {
            in_links = true;
            continue;
        }
        if (in_links) {
            link_dirs.emplace(line);
            continue;
        }
        if (line.starts_with("total ")) continue;
        const auto fields = fields_of(line);
        if (fields.size() < 5) continue;
        const bool device = fields[4].ends_with(',');
        const std::size_t time_at = device ? 6 : 5;
        const std::size_t name_at = time_at + (posix ? 3 : 1);
        if (fields.size() <= name_at) continue;
        models::RemoteFile f;
        f.permissions = std::string(fields[0]);
        f.is_dir = fields[0].starts_with('d');
        f.size = device ? 0 : parse_unsigned<std::uint64_t>(fields[4]).value_or(0);
        if (posix)
            f.modified = posix_ls_time(fields[time_at], fields[time_at + 1], fields[time_at + 2],
                                       offset, now);
        else
            f.modified = parse_signed(fields[time_at]);
        auto name = after_fields(line, name_at);
        if (!name) continue;
        if (f.permissions.starts_with('l'))
            if (const auto arrow = name->find(" -> "); arrow != std::string::npos)
                name->resize(arrow);
        f.name = std::move(*name);
        entries.push_back(std::move(f));
    }
    for (auto& e : entries)
        if (e.permissions.starts_with('l')) e.link_target_dir = link_dirs.contains(e.name);
    if (run.success || !entries.empty()) {
        if (end_seen && !cut) return entries;
        if (!cut && run.stdout_text.size() < kShellCap)
            return fail(fmt::format("cannot list {}: the listing ended early: {}", path,
                                    trim(run.stderr_text)));
        return fail(fmt::format(
            "cannot list {}: the folder has too many entries to show here (its listing exceeds "
            "{} MiB); open a subfolder or use a terminal",
            path, 4));
    }
    const auto err = trim(run.stderr_text);
    if (!err.empty()) return fail(fmt::format("cannot list {}: {}", path, err));
    return fail(fmt::format("cannot list {}: ls exited with status {}", path, run.exit_code));
}

namespace {

Result<std::vector<models::RemoteFile>> list_over_shell(std::string_view path,
                                                        const ShellRunner& runner) {
    KLV_TRY(transfer_manager::check_remote_home_prefix(path));
    std::string folder(path);
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    const std::string word = transfer_manager::remote_shell_path(folder);
    const std::string script = fmt::format(
        "if ls -d --time-style=+%s / >/dev/null 2>&1; then echo '{0}'; ls -lAn "
        "--time-style=+%s -- {1}; else echo \"{2} $(date +%z) $(date +%s)\"; LC_ALL=C ls -lAn "
        "-- {1}; fi; s=$?; echo '{3}'; for f in {1}* {1}.[!.]* {1}..?*; do if [ -L \"$f\" ] && "
        "[ -d \"$f\" ]; then printf '%s\\n' \"${{f##*/}}\"; fi; done; echo '{4}'; exit $s",
        kLsGnu, word, kLsPlain, kLinkDirs, kLsEnd);
    auto run = runner(script);
    if (!run) return std::unexpected(run.error());
    return parse_shell_listing(path, *run);
}

Result<SftpListing> list_over_sftp(SftpSession& session, std::string_view path,
                                   std::string_view context) {
    auto& client = session.client();
    const auto listed = [&]() -> SftpResult<SftpListing> {
        session.extend_deadline(kOperationBudgetMs);
        auto resolved = resolve_path(client, path);
        if (!resolved) return sftp_client::sftp_fail(resolved.error());
        const std::string folder = resolved->empty() ? "." : *resolved;
        // The folder's own "." and ".." come once each; anything else no path can name is
        // said to be left out.
        std::uint64_t left_out = 0;
        auto entries = client.read_dir(folder, &left_out);
        if (!entries) return sftp_client::sftp_fail(entries.error());
        std::vector<models::RemoteFile> out;
        std::vector<std::string> links;
        std::vector<std::size_t> link_slots;
        for (auto& e : *entries) {
            if (!ftp_manager::listable_name(e.name)) {
                ++left_out;
                continue;
            }
            models::RemoteFile f;
            f.size = e.attrs.size.value_or(0);
            if (e.attrs.mtime) f.modified = *e.attrs.mtime;
            if (e.attrs.permissions) {
                f.permissions = sftp_client::mode_string(*e.attrs.permissions);
            } else {
                const auto first = e.long_name.substr(0, e.long_name.find_first_of(" \t"));
                f.permissions = first.size() == 10 ? first : "?---------";
            }
            f.is_dir = e.attrs.is_dir();
            if (e.attrs.is_link()) {
                links.push_back(sftp_client::remote_join(folder, e.name));
                link_slots.push_back(out.size());
            }
            f.name = std::move(e.name);
            out.push_back(std::move(f));
        }
        if (!links.empty()) {
            auto targets = client.stat_many(links);
            if (!targets) return sftp_client::sftp_fail(targets.error());
            for (std::size_t i = 0; i < links.size(); ++i)
                out[link_slots[i]].link_target_dir = (*targets)[i] && (*targets)[i]->is_dir();
        }
        return SftpListing{std::move(out), left_out};
    }();
    if (!listed) {
        auto explained = session.explain(listed.error());
        session.close();
        return fail(redacted(fmt::format("{}: {}", context, explained.display())));
    }
    session.close();
    return *listed;
}

}  // namespace

Result<SftpListing> list_folder(const Route& route, std::string_view path,
                                const ShellRunner& runner) {
    const std::string context = fmt::format("cannot list {}", path);
    auto session = open_transport(route, nullptr, shutting_down());
    if (!session) return fail(fmt::format("{}: {}", context, session.error().display()));
    Result<SftpListing> listing = SftpListing{};
    if (*session) {
        listing = list_over_sftp(**session, path, context);
    } else {
        // `ls -A` shows neither "." nor "..", and no name it shows holds "/".
        auto entries = list_over_shell(path, runner);
        if (!entries) return std::unexpected(std::move(entries.error()));
        listing->entries = std::move(*entries);
    }
    if (!listing) return listing;
    models::sort_listing(listing->entries);
    return listing;
}

Result<std::vector<models::RemoteFile>> list_dir(const Route& route, std::string_view path,
                                                 const ShellRunner& runner) {
    auto listing = KLV_TRY(list_folder(route, path, runner));
    return std::move(listing.entries);
}

Result<models::RemoteStat> stat(const Route& route, std::string_view path, bool follow_links,
                                const ShellRunner& runner) {
    const std::string context = fmt::format("cannot read the details of {}", path);
    auto session = open_transport(route, nullptr, shutting_down());
    if (!session) return fail(fmt::format("{}: {}", context, session.error().display()));
    if (*session) {
        auto& s = **session;
        const auto got = [&]() -> SftpResult<models::RemoteStat> {
            s.extend_deadline(kOperationBudgetMs);
            auto resolved = resolve_path(s.client(), path);
            if (!resolved) return sftp_client::sftp_fail(resolved.error());
            auto attrs = follow_links ? s.client().stat(*resolved) : s.client().lstat(*resolved);
            if (!attrs) return sftp_client::sftp_fail(attrs.error());
            return remote_stat_from(path, *attrs);
        }();
        if (!got) {
            auto explained = s.explain(got.error());
            s.close();
            return fail(redacted(fmt::format("{}: {}", context, explained.display())));
        }
        s.close();
        return *got;
    }
    KLV_TRY(transfer_manager::check_remote_home_prefix(path));
    const std::string script = fmt::format(
        "echo '{0}'; if stat -c %f / >/dev/null 2>&1; then stat {1}-c '%f|%s|%u|%g|%Y' -- {2}; "
        "else stat {1}-f '%Xp|%z|%u|%g|%m' -- {2}; fi",
        kStatMarker, follow_links ? "-L " : "", transfer_manager::remote_shell_path(path));
    auto run = runner(script);
    if (!run) return std::unexpected(run.error());
    if (!run->success) return std::unexpected(shell_failure(run->output(), context));
    const std::string_view out = run->stdout_text;
    const auto unreported = [&] {
        return fail(fmt::format("the remote host did not report the details of {}", path));
    };
    std::size_t at = 0;
    bool marker = false;
    while (at < out.size()) {
        auto nl = out.find('\n', at);
        if (nl == std::string_view::npos) nl = out.size();
        const auto line = trim(out.substr(at, nl - at));
        at = nl + 1;
        if (!marker) {
            marker = line == kStatMarker;
            continue;
        }
        std::vector<std::string_view> parts;
        for (std::size_t s = 0;;) {
            const auto bar = line.find('|', s);
            parts.push_back(line.substr(s, bar == std::string_view::npos ? bar : bar - s));
            if (bar == std::string_view::npos) break;
            s = bar + 1;
        }
        if (parts.size() != 5) return unreported();
        std::string_view hex = parts[0];
        if (hex.starts_with('+')) hex.remove_prefix(1);
        if (hex.empty() || hex.size() > 8 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return unreported();
        FileAttrs attrs;
        attrs.permissions = std::uint32_t(std::stoul(std::string(hex), nullptr, 16));
        attrs.size = parse_unsigned<std::uint64_t>(parts[1]);
        attrs.uid = parse_unsigned<std::uint32_t>(parts[2]);
        attrs.gid = parse_unsigned<std::uint32_t>(parts[3]);
        if (!attrs.uid || !attrs.gid) attrs.uid = attrs.gid = std::nullopt;
        auto result = remote_stat_from(path, attrs);
        result.uid = parse_unsigned<std::uint32_t>(parts[2]);
        result.gid = parse_unsigned<std::uint32_t>(parts[3]);
        result.modified = parse_signed(parts[4]);
        return result;
    }
    return unreported();
}

}  // namespace klv::sftp_manager
