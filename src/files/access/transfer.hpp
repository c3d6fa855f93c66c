#pragma once
// Whole files and folder trees between this computer and a server over one open SFTP client.
// Every file is written to a hidden part file first and renamed into place when complete; a large
// file's part survives an interruption so that the next attempt resumes from it (the last
// mebibyte is always fetched again).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/access/sftp_client.hpp"

namespace klv::sftp_manager::transfer {

using sftp_client::FileAttrs;
using sftp_client::SftpClient;
using sftp_client::SftpError;
using sftp_client::SftpResult;

inline constexpr std::uint64_t kResumeThreshold = 8 * 1024 * 1024;
inline constexpr std::uint64_t kResumeRewind = 1024 * 1024;
inline constexpr std::size_t kMaxPlannedFiles = 1'000'000;

// The part record of one interrupted file: whose id named the part, where it is (local for a
// download, remote for an upload), and the source's size and modification time when it began.
struct Resume {
    std::string id;
    std::string part_path;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;

    bool operator==(const Resume&) const = default;
};

// What survives a failed transfer and how it can resume.
struct TransferFailure {
    std::optional<std::string> remote_part;
    std::optional<std::string> target_in_place;
    SftpError error;
    std::optional<Resume> resume;
};

using Outcome = std::expected<void, TransferFailure>;

// What the engine reads of a transfer job.
struct Request {
    std::string source;
    std::string destination;
    bool recursive = false;
    std::string transfer_id;
    std::optional<Resume> resume;
    // The server folder an upload must stay inside (the folder a sync pairs, the folder a pane
    // uploads into): nothing is written through a link in it or at the target's name.
    std::optional<std::string> within;
};

// Shared with the job: the cancel flag, the bytes moved and the bytes expected.
struct Counters {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t>* progress = nullptr;
    std::atomic<std::uint64_t>* total = nullptr;
};

struct PlannedFolder {
    std::string path;
    std::uint32_t mode = 0;
};
struct PlannedFile {
    std::string source;
    std::string target;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
};
struct TransferPlan {
    std::vector<PlannedFolder> folders;
    std::vector<PlannedFile> files;
    // The files and folders a plan may hold together: a tree of nothing but folders (each one
    // more listing to read and keep) is bounded as one of files is.
    std::size_t limit = kMaxPlannedFiles;
    // Files and folders counted so far (count_entry); a folder counts when it is found, before
    // it is read.
    std::size_t counted = 0;
    sftp_client::SftpStatus add_file(PlannedFile file);
    sftp_client::SftpStatus count_entry();
    std::uint64_t total() const;
};

// How a remote file is opened for writing.
enum class OpenAs {
    existing,  // WRITE: a part being resumed, or one just made empty
    new_file,  // WRITE|CREAT|EXCL: nothing may be at the name
    in_place,  // WRITE|CREAT|TRUNC: an existing target rewritten through its name
};

// The folder an upload stays inside: the path it was resolved to, and where the server put it
// when the upload began.
struct Inside {
    std::string root;
    std::string real_root;
};

// `within` resolved (the home folder expanded) and its REALPATH.
SftpResult<Inside> inside_of(SftpClient& client, std::string_view within);
// The path below the root ("" for the root itself); nothing when `path` is not inside it.
std::optional<std::string> below(const Inside& inside, std::string_view path);
// Checked now, on the server: `folder` (the root or a folder below it) is a real folder where
// its name says, inside the root: no folder from the root down to it is a symbolic link or
// anything but a folder, and its REALPATH is the root's with the rest of its path. Refusals read
// "left alone: {relative path} ...".
sftp_client::SftpStatus check_inside(SftpClient& client, const Inside& inside,
                                     std::string_view folder);

// Asked after a remote file is opened and before anything is written into it, with its handle.
using BeforeWrite = std::function<sftp_client::SftpStatus(std::string_view handle)>;

// The final path of a single file (local for a download, remote for an upload); nothing for a
// tree, whose files each have their own.
using Copied = std::expected<std::optional<std::string>, TransferFailure>;

Copied download(SftpClient& client, const Request& request, Counters counters);
Copied upload(SftpClient& client, const Request& request, Counters counters);

SftpResult<std::filesystem::path> local_part(const std::filesystem::path& destination,
                                             std::string_view id);
std::optional<Resume> resumable(std::string_view id, std::string_view part_path, std::uint64_t size,
                                bool has_mtime, std::uint64_t mtime);
Outcome fetch_staged(SftpClient& client, std::string_view remote,
                     const std::filesystem::path& destination, const std::filesystem::path& part,
                     std::uint64_t offset, std::optional<Resume> resume, Counters counters,
                     std::optional<std::uint64_t> size_hint = std::nullopt);
SftpResult<std::uint64_t> upload_file_from(SftpClient& client, const std::filesystem::path& local,
                                           std::string_view remote, std::uint32_t mode,
                                           std::uint64_t offset, OpenAs open_as, Counters counters,
                                           const BeforeWrite& before_write = {});
SftpResult<std::uint64_t> remote_resume_offset(SftpClient& client, std::string_view part,
                                               const Resume& resume, std::uint64_t size,
                                               bool has_mtime, std::uint64_t mtime);
struct Part {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<Resume> resume;
};
Outcome replace_existing(SftpClient& client, const std::filesystem::path& source,
                         std::string_view target, const FileAttrs& target_attrs, std::uint32_t mode,
                         Part part, Counters counters, const Inside* inside = nullptr);
TransferFailure discard_part(SftpClient& client, std::string_view part,
                             std::optional<Resume> resume, SftpError error);
Outcome upload_tree(SftpClient& client, const std::filesystem::path& local, std::string_view target,
                    bool target_ends_with_slash, std::string_view id, Counters counters,
                    const Inside* inside = nullptr);
sftp_client::SftpStatus plan_remote_tree(SftpClient& client, std::string_view remote,
                                         const std::filesystem::path& local, std::size_t depth,
                                         TransferPlan& plan);
sftp_client::SftpStatus plan_local_tree(const std::filesystem::path& local, std::string_view remote,
                                        std::size_t depth, TransferPlan& plan);
SftpResult<std::string> local_name(const std::filesystem::path& path);
std::string sibling(std::string_view remote, std::string_view name);

}  // namespace klv::sftp_manager::transfer
