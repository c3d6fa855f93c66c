#include "files/access/ftp_listing.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/scratch.hpp"
#include "files/access/sftp_client.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ftp_manager {

namespace {

struct WithoutMlsd {
    std::mutex mutex;
    std::set<std::string, std::less<>> keys;
};

WithoutMlsd& without_mlsd_set() {
    static auto* set = new WithoutMlsd;  // lives to the end of the process
    return *set;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

template <class T>
std::optional<T> parse_number(std::string_view s, bool plus, int base = 10) {
    if (plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > (base == 8 ? '7' : '9')) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool date_exists(std::int64_t y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= (m == 2 && leap ? 29u : kDays[m - 1]);
}

// "%Y%m%d%H%M%S" of exactly 14 digits, a real UTC date and time.
std::optional<std::int64_t> mlsd_time(std::string_view value) {
    value = value.substr(0, value.find('.'));
    if (value.size() != 14 || !all_digits(value)) return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t n) {
        return *parse_number<unsigned>(value.substr(at, n), false);
    };
    const std::int64_t y = num(0, 4);
    const unsigned mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
    if (!date_exists(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return days_from_civil(y, mo, d) * 86400 + std::int64_t(h) * 3600 + mi * 60 + s;
}

std::string mode_permissions(char type, std::optional<std::uint32_t> mode) {
    std::string out(1, type);
    // A mode the server does not tell is not shown as one that grants nothing: the type alone.
    if (!mode) return out;
    std::uint32_t type_bits = type == 'd' ? 0040000u : type == 'l' ? 0120000u : 0100000u;
    const std::string full = sftp_client::mode_string(type_bits | (*mode & 07777u));
    return out + full.substr(1);
}

models::RemoteFile dos_or_last_resort(std::string_view line) {
    const auto fields = fields_of(line);
    const auto last_resort = [&] {
        models::RemoteFile f;
        f.name = std::string(line);
        f.permissions = "-";
        return f;
    };
    if (fields.size() < 4) return last_resort();
    // The name: the rest after the first three fields, leading blanks removed.
    std::size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        while (pos < line.size() && is_blank(line[pos]))
            ++pos;
        while (pos < line.size() && !is_blank(line[pos]))
            ++pos;
    }
    std::string_view name = line.substr(pos);
    while (!name.empty() && is_blank(name.front()))
        name.remove_prefix(1);
    if (name.empty()) return last_resort();

    const std::string_view date = fields[0], time = fields[1], third = fields[2];
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dash = date.find('-', start);
        parts.push_back(date.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    for (char c : date)
        if (c != '-' && (c < '0' || c > '9')) return last_resort();
    if (parts.size() != 3) return last_resort();
    if (time.find(':') == std::string_view::npos) return last_resort();
    std::string_view clock = time;
    while (!clock.empty() &&
           std::string_view("APMapm").find(clock.back()) != std::string_view::npos)
        clock.remove_suffix(1);
    for (char c : clock)
        if (c != ':' && (c < '0' || c > '9')) return last_resort();

    models::RemoteFile f;
    if (third.size() == 5 && ascii::iequals(third, "<DIR>")) {
        f.is_dir = true;
        f.permissions = "d";
    } else if (auto size = parse_number<std::uint64_t>(third, true)) {
        f.size = *size;
        f.permissions = "-";
    } else {
        return last_resort();
    }
    f.name = std::string(name);

    // The time, when it reads; the entry stays either way.
    const auto month = parse_number<unsigned>(parts[0], false);
    const auto day = parse_number<unsigned>(parts[1], false);
    std::optional<std::int64_t> year;
    if (parts[2].size() == 2) {
        if (auto y = parse_number<std::int64_t>(parts[2], false))
            year = *y >= 70 ? 1900 + *y : 2000 + *y;
    } else if (parts[2].size() == 4) {
        year = parse_number<std::int64_t>(parts[2], false);
    }
    std::string upper(time);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    const bool am = upper.ends_with("AM"), pm = upper.ends_with("PM");
    const auto colon = clock.find(':');
    auto hour = parse_number<unsigned>(clock.substr(0, colon), false);
    std::string_view minutes_text = clock.substr(colon + 1);
    minutes_text = minutes_text.substr(0, minutes_text.find(':'));
    const auto minutes = parse_number<unsigned>(minutes_text, false);
    if (hour && (am || pm)) {
        if (*hour < 1 || *hour > 12)
            hour.reset();
        else if (am)
            hour = *hour == 12 ? 0 : *hour;
        else
            hour = *hour == 12 ? 12 : *hour + 12;
    }
    if (month && day && year && hour && minutes && *hour < 24 && *minutes < 60 &&
        date_exists(*year, *month, *day))
        f.modified = days_from_civil(*year, *month, *day) * 86400 + std::int64_t(*hour) * 3600 +
                     std::int64_t(*minutes) * 60;
    return f;
}

// after_fields of the line, read straight from its fields when the bytes before the name are
// ASCII: no white space outside ASCII can then be among them, so both readings agree.
std::optional<std::string> name_after(std::string_view line,
                                      const std::vector<std::string_view>& fields, std::size_t n) {
    if (fields.size() <= n) return sftp_manager::after_fields(line, n);
    const std::size_t end =
        static_cast<std::size_t>(fields[n - 1].data() - line.data()) + fields[n - 1].size();
    for (std::size_t i = 0; i < end; ++i)
        if (static_cast<unsigned char>(line[i]) >= 0x80) return sftp_manager::after_fields(line, n);
    if (end >= line.size() || line[end] != ' ' || end + 1 >= line.size()) return std::nullopt;
    return std::string(line.substr(end + 1));
}

std::optional<models::RemoteFile> unix_form(std::string_view line, std::int64_t now) {
    const auto fields = fields_of(line);
    if (fields.empty() || fields[0].size() < 10) return std::nullopt;
    const bool device = fields.size() >= 5 && fields[4].ends_with(',');
    if (fields.size() < (device ? 10u : 9u)) return std::nullopt;
    models::RemoteFile f;
    f.permissions = std::string(fields[0]);
    f.is_dir = fields[0].starts_with('d');
    if (!device) f.size = parse_number<std::uint64_t>(fields[4], true).value_or(0);
    const std::size_t t = device ? 6 : 5;
    f.modified = sftp_manager::posix_ls_time(fields[t], fields[t + 1], fields[t + 2], 0, now);
    if (!f.modified) return std::nullopt;
    auto name = name_after(line, fields, device ? 9 : 8);
    if (!name || name->empty()) return std::nullopt;
    if (fields[0].starts_with('l'))
        if (const auto arrow = name->find(" -> "); arrow != std::string::npos) name->resize(arrow);
    f.name = std::move(*name);
    return f;
}

// The `ls -l` header ("total 12") some servers send first.
bool is_total_line(std::string_view line) {
    if (!line.starts_with("total")) return false;
    std::string_view rest = line.substr(5);
    if (rest.empty() || !is_blank(rest.front())) return false;
    rest = trim(rest);
    return all_digits(rest);
}

bool exit_in(const ListingError& e, std::initializer_list<int> codes) {
    if (!e.exit_code) return false;
    for (int c : codes)
        if (*e.exit_code == c) return true;
    return false;
}

// "response: 500" or "response: 502" anywhere in the text.
bool rejects_verb(std::string_view text) {
    constexpr std::string_view kMark = "response: ";
    for (auto at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
        const std::string_view code = text.substr(at + kMark.size());
        if (code.starts_with("500") || code.starts_with("502")) return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, ListingError> list_with(const FtpProfile& profile,
                                                   std::string_view folder,
                                                   std::optional<std::string_view> verb) {
    // The listing goes to a private file whose growth is watched, so that one past the bound
    // ends curl at once rather than being read to the time limit.
    auto scratch = ScratchDir::create();
    if (!scratch) return std::unexpected(ListingError{std::move(scratch.error()), std::nullopt});
    const auto file = scratch->path() / "listing";
    auto args = curl_args(true);
    if (verb) {
        args.push_back("--request");
        args.push_back(std::string(*verb));
    }
    args.push_back("--output");
    args.push_back(file.string());
    args.push_back(ftp_url(profile, folder, true));
    CurlWatch watch;
    watch.output = file;
    watch.output_limit = kListingLimit;
    auto output = run_curl(profile, args, kBoundedLimit, watch);
    if (!output) return std::unexpected(ListingError{std::move(output.error()), std::nullopt});
    if (output->stopped == WatchStop::too_large)
        return std::unexpected(ListingError{Error(std::string(kListingTooLarge)), std::nullopt});
    if (output->status.term_signal != 0 || output->status.exit_code != 0) {
        std::optional<int> code;
        if (output->status.term_signal == 0) code = output->status.exit_code;
        return std::unexpected(ListingError{Error(stderr_text(*output)), code});
    }
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.size() > kListingLimit)
        return std::unexpected(ListingError{Error(std::string(kListingTooLarge)), std::nullopt});
    return utf8::to_lossy(text);
}

Result<std::vector<models::RemoteFile>> list_dir(const FtpProfile& profile, std::string_view folder,
                                                 clock::Clock& clock) {
    return KLV_TRY(list_folder(profile, folder, clock)).entries;
}

Result<FtpListing> list_folder(const FtpProfile& profile, std::string_view folder,
                               clock::Clock& clock) {
    const std::string key = endpoint_key(profile);
    bool skip_mlsd;
    {
        auto& set = without_mlsd_set();
        std::lock_guard lock(set.mutex);
        skip_mlsd = set.keys.contains(key);
    }
    bool rejected = false;
    if (!skip_mlsd) {
        auto mlsd = list_with(profile, folder, "MLSD");
        if (mlsd) {
            FtpListing listing;
            listing.entries = parse_mlsd(*mlsd, &listing.left_out);
            models::sort_listing(listing.entries);
            return listing;
        }
        if (!mlsd.error().exit_code) return std::unexpected(std::move(mlsd.error().error));
        if (exit_in(mlsd.error(), {6, 7, 9, 28, 35, 60, 67, 78}))
            return std::unexpected(std::move(mlsd.error().error));
        if (exit_in(mlsd.error(), {19}) && rejects_verb(mlsd.error().error.message()))
            rejected = true;
    }
    auto list = list_with(profile, folder, std::nullopt);
    if (!list) return std::unexpected(std::move(list.error().error));
    if (rejected) {
        auto& set = without_mlsd_set();
        std::lock_guard lock(set.mutex);
        set.keys.insert(key);
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    FtpListing listing;
    listing.entries = parse_list(*list, now, &listing.left_out);
    models::sort_listing(listing.entries);
    return listing;
}

std::vector<models::RemoteFile> parse_mlsd(std::string_view text, std::uint64_t* left_out) {
    std::vector<models::RemoteFile> out;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view facts = line.substr(0, space);
        const std::string_view name = line.substr(space + 1);
        if (!listable_name(name)) {
            // The folder itself and its parent come as cdir and pdir; a name the client cannot
            // use otherwise is counted (unless it has no type, which is no entry at all).
            const bool typed = facts.find("ype=") != std::string_view::npos;
            const bool own = ascii::to_lower(facts).find("type=cdir") != std::string::npos ||
                             ascii::to_lower(facts).find("type=pdir") != std::string::npos;
            if (left_out && typed && !own) ++*left_out;
            continue;
        }
        std::optional<std::string> type;
        std::uint64_t size = 0;
        std::optional<std::int64_t> modify;
        std::optional<std::uint32_t> mode;
        for (std::size_t f = 0; f <= facts.size();) {
            auto semi = facts.find(';', f);
            const std::string_view fact =
                facts.substr(f, semi == std::string_view::npos ? std::string_view::npos : semi - f);
            f = semi == std::string_view::npos ? facts.size() + 1 : semi + 1;
            const auto eq = fact.find('=');
            if (eq == std::string_view::npos) continue;
            std::string fname(fact.substr(0, eq));
            for (char& c : fname)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            const std::string_view value = fact.substr(eq + 1);
            if (fname == "type") {
                std::string v(value);
                for (char& c : v)
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                type = std::move(v);
            } else if (fname == "size") {
                size = parse_number<std::uint64_t>(value, true).value_or(0);
            } else if (fname == "modify") {
                modify = mlsd_time(value);
            } else if (fname == "unix.mode") {
                mode = parse_number<std::uint32_t>(value, true, 8);
            }
        }
        if (!type || *type == "cdir" || *type == "pdir") continue;
        models::RemoteFile entry;
        entry.name = std::string(name);
        char letter = '-';
        if (*type == "dir") {
            entry.is_dir = true;
            letter = 'd';
        } else if (type->starts_with("os.unix=slink") || type->starts_with("os.unix=symlink")) {
            letter = 'l';
        }
        entry.permissions = mode_permissions(letter, mode);
        entry.size = entry.is_dir ? 0 : size;
        entry.modified = modify;
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<models::RemoteFile> parse_list(std::string_view text, std::int64_t now,
                                           std::uint64_t* left_out) {
    std::vector<models::RemoteFile> out;
    bool first = true;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        std::string_view raw = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        const bool was_first = first;
        first = false;
        if (was_first && is_total_line(line)) continue;
        auto entry = unix_form(line, now);
        if (!entry) entry = dos_or_last_resort(line);
        if (!listable_name(entry->name)) {
            if (left_out && entry->name != "." && entry->name != "..") ++*left_out;
            continue;
        }
        out.push_back(std::move(*entry));
    }
    return out;
}

namespace testing {
void reset_without_mlsd() {
    auto& set = without_mlsd_set();
    std::lock_guard lock(set.mutex);
    set.keys.clear();
}
bool without_mlsd(std::string_view key) {
    auto& set = without_mlsd_set();
    std::lock_guard lock(set.mutex);
    return set.keys.contains(key);
}
}  // namespace testing

}  // namespace klv::ftp_manager
