#pragma once
// The FTP pane's operations, each built from curl runs and raw FTP commands: create a file or a
// folder, upload, download, duplicate on the server, rename or move, delete and change mode. New
// content never goes straight to its final name: uploads and copies land in a hidden part file
// that is renamed into place, downloads in a local part file that is moved into place, and a
// replace keeps the old file aside until the new one is in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/access/ftp.hpp"
#include "models/remote_file.hpp"

namespace klv::ftp_manager {

// A server-side duplicate goes through a local copy of at most this many bytes.
inline constexpr std::uint64_t kDuplicateLimit = 1'073'741'824;

// An upload that replaced a file and could neither finish nor undo the replace: the old file is
// at `aside`, the new one at `part`, and nothing at `target`.
struct StrandedReplace {
    std::string cause;
    std::string target;
    std::string aside;
    std::string part;

    std::string message() const;
    // The error value, recognised by its code kStranded.
    Error error() const;
};

// A fresh part-file id: a random UUID as 32 lower-case hexadecimal digits.
std::string fresh_part_id();

Status refuse_folder_target(const std::vector<models::RemoteFile>& listing, std::string_view name,
                            std::string_view target);
Status check_duplicate_size(std::optional<std::uint64_t> size);

Status create(const FtpProfile& profile, std::string_view path, bool folder);
Status upload_as(const FtpProfile& profile, const std::filesystem::path& local,
                 std::string_view remote);
// `cancel`, when given, is the operator's Cancel of the copy: it ends its curl.
Status upload(const FtpProfile& profile, const std::filesystem::path& local,
              std::string_view remote_dir, const child_cancel::Flag& cancel = {});
Status download_bounded(const FtpProfile& profile, std::string_view remote,
                        const std::filesystem::path& local);
// A download past the size the server announced may run this far beyond it (or as far again as
// the announced size, when that is larger) before it is ended.
inline constexpr std::uint64_t kOverrunLimit = 64 * 1024 * 1024;
// The size the server answers SIZE with (curl's --head), nothing when it gives none.
Result<std::optional<std::uint64_t>> announced_size(const FtpProfile& profile,
                                                    std::string_view remote);
// Through a local part file, moved into place only when complete; less than kStallBytes in the
// stall window, a size other than the announced one or the operator's Cancel fail it, and the
// part goes.
Status staged_download(const FtpProfile& profile, std::string_view remote,
                       const std::filesystem::path& destination,
                       const child_cancel::Flag& cancel = {});
Status download(const FtpProfile& profile, std::string_view remote,
                const std::filesystem::path& destination, const child_cancel::Flag& cancel = {});
Status place_through_part(const FtpProfile& profile, const std::filesystem::path& local_copy,
                          std::string_view part, std::string_view target_folder,
                          std::string_view target_name, std::string_view target);
Status duplicate(const FtpProfile& profile, std::string_view from, std::string_view to);
Status rename(const FtpProfile& profile, std::string_view from, std::string_view to,
              bool overwrite);
Error delete_error(const Error& as_file, const Error& as_folder);
Status remove(const FtpProfile& profile, std::string_view path);
Status chmod(const FtpProfile& profile, std::string_view path, std::string_view mode);

}  // namespace klv::ftp_manager
