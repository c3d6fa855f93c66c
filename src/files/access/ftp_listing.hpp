#pragma once
// One FTP folder as the same RemoteFile records the SFTP listing gives: MLSD first, the classic
// LIST output (Unix `ls -l` form, DOS form, a last-resort line) where a server rejects MLSD, which
// is then remembered for the rest of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "files/access/ftp.hpp"
#include "files/access/listing.hpp"
#include "models/record.hpp"
#include "models/remote_file.hpp"

namespace klv::ftp_manager {

inline constexpr std::uint64_t kListingLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kListingTooLarge = "the listing is larger than 4 MiB";

// A listing failure with curl's exit, when it exited normally.
struct ListingError {
    Error error;
    std::optional<int> exit_code;
};

// One listing run of `folder`: "--request {verb}" when a verb is given, curl's LIST otherwise.
std::expected<std::string, ListingError> list_with(const FtpProfile& profile,
                                                   std::string_view folder,
                                                   std::optional<std::string_view> verb);

// A folder's entries and how many of its names were left out: names no path can be made of
// (holding "/", "." or ".." given as an entry, empty).
struct FtpListing {
    std::vector<models::RemoteFile> entries;
    std::uint64_t left_out = 0;

    bool operator==(const FtpListing&) const = default;
};

// As list_dir, with the count of names left out.
Result<FtpListing> list_folder(const FtpProfile& profile, std::string_view folder,
                               clock::Clock& clock = clock::system());

// The folder's entries, sorted as the SFTP listing is. The clock gives the time against which
// LIST dates without a year are read.
Result<std::vector<models::RemoteFile>> list_dir(const FtpProfile& profile, std::string_view folder,
                                                 clock::Clock& clock = clock::system());

// `left_out`, when given, counts the entries whose names cannot be shown (a LIST's own "." and
// ".." lines are not entries).
std::vector<models::RemoteFile> parse_mlsd(std::string_view text,
                                           std::uint64_t* left_out = nullptr);
// `now`: whole seconds since the epoch.
std::vector<models::RemoteFile> parse_list(std::string_view text, std::int64_t now,
                                           std::uint64_t* left_out = nullptr);

namespace testing {
void reset_without_mlsd();
bool without_mlsd(std::string_view key);
}  // namespace testing

}  // namespace klv::ftp_manager

template <>
struct klv::records::Schema<klv::ftp_manager::FtpListing> {
    using R = klv::ftp_manager::FtpListing;
    static constexpr std::string_view name = "FtpListing";
    static constexpr auto fields = std::tuple{field("entries", &R::entries, kRequired),
                                              field("left_out", &R::left_out, kRequired)};
};
