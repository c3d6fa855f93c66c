#pragma once
// What is in a remote folder and what one remote path is: over SFTP, or, on a server without it,
// through one small POSIX shell script whose output is read between fixed marker lines. Both
// ways fill the same records. Beside them, the small parsers other file operations share.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/access/sftp_manager.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "models/remote_file.hpp"
#include "ssh/remote_run.hpp"

namespace klv::ftp_manager {
// False for "", ".", ".." and any name holding "/".
bool listable_name(std::string_view name);
}  // namespace klv::ftp_manager

namespace klv::sftp_manager {

// Runs one script text on the server (over its master when there is one).
using ShellRunner = std::function<Result<ssh_manager::RemoteRun>(std::string_view script)>;

inline constexpr std::string_view kLsGnu = "@@KELVANTRIM_LS_GNU@@";
inline constexpr std::string_view kLsPlain = "@@KELVANTRIM_LS_PLAIN@@";
inline constexpr std::string_view kLinkDirs = "@@KELVANTRIM_LINK_DIRS@@";
inline constexpr std::string_view kLsEnd = "@@KELVANTRIM_LS_END@@";
inline constexpr std::string_view kStatMarker = "@@KELVANTRIM_STAT@@";
inline constexpr std::string_view kHomeMarker = "__KELVANTRIM_HOME__:";

// A folder's entries and how many names the listing left out: names no path can be made of
// (empty, holding "/", or a "." or ".." past the folder's own first ones).
struct SftpListing {
    std::vector<models::RemoteFile> entries;
    std::uint64_t left_out = 0;

    bool operator==(const SftpListing&) const = default;
};

Result<SftpListing> list_folder(const Route& route, std::string_view path,
                                const ShellRunner& runner);
// list_folder's entries alone.
Result<std::vector<models::RemoteFile>> list_dir(const Route& route, std::string_view path,
                                                 const ShellRunner& runner);
Result<models::RemoteStat> stat(const Route& route, std::string_view path, bool follow_links,
                                const ShellRunner& runner);

// "~" and "~/x" from the home folder (REALPATH of "."), "~user" through expand-path with "/x"
// joined to it as it is (its last link named, not followed); other paths unchanged.
sftp_client::SftpResult<std::string> resolve_path(sftp_client::SftpClient& client,
                                                  std::string_view path);

models::RemoteStat remote_stat_from(std::string_view path, const sftp_client::FileAttrs& attrs);
Error shell_failure(const models::CommandOutput& output, std::string_view context);
Result<std::uint32_t> parse_mode(std::string_view text);
std::optional<std::string> parse_home(std::string_view output);
std::optional<std::string> normalize_home(std::string_view text);
// The rest of the line after its first n fields and the one space after them.
std::optional<std::string> after_fields(std::string_view line, std::size_t n);
// An ls date (month, day, "HH:MM" or year) as epoch seconds, for a server `offset` seconds east
// of UTC whose clock reads `now`.
std::optional<std::int64_t> posix_ls_time(std::string_view month, std::string_view day,
                                          std::string_view time_or_year, std::int64_t offset,
                                          std::int64_t now);
// The shell listing of `path` from a finished run of the listing script.
Result<std::vector<models::RemoteFile>> parse_shell_listing(std::string_view path,
                                                            const ssh_manager::RemoteRun& run);

}  // namespace klv::sftp_manager

template <>
struct klv::records::Schema<klv::sftp_manager::SftpListing> {
    using R = klv::sftp_manager::SftpListing;
    static constexpr std::string_view name = "SftpListing";
    static constexpr auto fields = std::tuple{field("entries", &R::entries, kRequired),
                                              field("left_out", &R::left_out, kRequired)};
};
