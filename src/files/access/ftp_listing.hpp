#pragma once
// One FTP folder as the same RemoteFile records the SFTP listing gives: MLSD first, the classic
// LIST output (Unix `ls -l` form, DOS form, a last-resort line) where a server rejects MLSD, which
// is then remembered for the rest of the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "files/access/ftp.hpp"
#include "files/access/listing.hpp"
#include "models/remote_file.hpp"

namespace klv::ftp_manager {

inline constexpr std::string_view kListingTooLarge =
    "FTP directory listing exceeds the 4 MiB safety limit";

// A listing failure with curl's exit, when it exited normally.
struct ListingError {
    Error error;
    std::optional<int> exit_code;
};

// One listing run of `folder`: "--request {verb}" when a verb is given, curl's LIST otherwise.
std::expected<std::string, ListingError> list_with(const FtpProfile& profile,
                                                   std::string_view folder,
                                                   std::optional<std::string_view> verb);

// The folder's entries, sorted as the SFTP listing is. The clock gives the time against which
// LIST dates without a year are read.
Result<std::vector<models::RemoteFile>> list_dir(const FtpProfile& profile, std::string_view folder,
                                                 clock::Clock& clock = clock::system());

std::vector<models::RemoteFile> parse_mlsd(std::string_view text);
// `now`: whole seconds since the epoch.
std::vector<models::RemoteFile> parse_list(std::string_view text, std::int64_t now);

namespace testing {
void reset_without_mlsd();
bool without_mlsd(std::string_view key);
}  // namespace testing

}  // namespace klv::ftp_manager
