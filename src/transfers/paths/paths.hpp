#pragma once
// The remote path forms that every script, transfer and file operation shares: a path as a shell
// word (with the home forms "~" and "~user" left for the remote shell to expand), the home-prefix
// check, joining a folder and a name, the hidden part-file names that copies are written to
// first, the download-source check and the local form of a remote name. Pure functions.
//
// Module klv_transfer_paths (src/transfers/paths/): the remote path forms shared by scripts,
// transfers and the file layers (`transfer_manager::home_prefix_user`, `remote_shell_path`,
// `check_remote_home_prefix`, `inside`, `part_file_name`, `check_download_source`,
// `local_name_on`); low, because the SFTP layer names its part files with them while the transfer
// manager itself sits above it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace klv::transfer_manager {

// The user of a leading "~" form: "" for "~" and "~/...", the name for "~name/..." when it is
// made of ASCII letters, digits, ".", "_" and "-" and does not start with "-"; nothing for
// every other path.
std::optional<std::string> home_prefix_user(std::string_view path);

// The path as shell words: "$HOME" (in double quotes) or "~name" unquoted for a home prefix,
// then "/" and the rest single-quoted; any other path single-quoted whole.
std::string remote_shell_path(std::string_view path);

// Refuses a path that starts with a "~" that is no home form.
Status check_remote_home_prefix(std::string_view path);

// The folder without its trailing "/", then "/" and the name.
std::string inside(std::string_view folder, std::string_view name);

// "." + the name cut to at most 200 bytes at a character boundary + ".klv-part-" + the first 8
// bytes of the id.
std::string part_file_name(std::string_view name, std::string_view id);

// The checks of a download source that scp and the home forms need.
Status check_download_source(std::string_view source, bool recursive);

// The last name of a remote path (trailing "/" removed) when it is one ordinary name usable as
// a local file name.
Result<std::string> local_name_on(std::string_view remote_path);

}  // namespace klv::transfer_manager
