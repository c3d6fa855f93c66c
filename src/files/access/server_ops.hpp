#pragma once
// Work on one server over an open SFTP client, without the local disk: duplicating a file,
// folder tree or link, deleting a tree, and replacing a file by another (in one rename when the
// server can, else through a kept name beside the target, restored on failure).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/access/sftp_client.hpp"

namespace klv::sftp_manager {

using sftp_client::SftpClient;
using sftp_client::SftpError;
using sftp_client::SftpStatus;

inline constexpr std::size_t kMaxDepth = 256;

// What a duplicate hands to every file copy.
struct StopSignals {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t>* progress = nullptr;
};

SftpStatus sftp_duplicate(SftpClient& client, std::string_view source, std::string_view target,
                          std::size_t depth, StopSignals signals);
SftpStatus fill_duplicate(SftpClient& client, std::string_view source, std::string_view target,
                          std::size_t depth, StopSignals signals);
// The source's access and modification times on the path; a server that refuses to set times
// is not an error.
SftpStatus keep_times(SftpClient& client, std::string_view path,
                      const sftp_client::FileAttrs& source);
SftpStatus remove_tree(SftpClient& client, std::string_view path, std::size_t depth);
SftpStatus replace_file(SftpClient& client, std::string_view new_path, std::string_view target);
// A failed creation as the user should read it: "{} already exists" when something is there.
SftpError explain_existing(SftpClient& client, std::string_view path, SftpError error);
SftpStatus refuse_self_copy(std::string_view source, std::string_view target);
bool case_only_rename(std::string_view old_name, std::string_view new_name);
std::string remote_parent(std::string_view path);

}  // namespace klv::sftp_manager
