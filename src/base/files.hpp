#pragma once
// Writing a whole file in one step: a reader (or the next start after a crash, a full disk or a
// kill) sees either the old file or the complete new one, never a part. The text goes into a
// temporary file with a unique name in the target's folder, created exclusively (never through a
// link) with the chosen mode, flushed to disk, renamed over the target, and the folder is flushed
// so that the rename lasts. On any failure before the rename the temporary file is removed and
// the target is left as it was (a failed flush of the folder after it is reported with the new
// file in place). Every file the application writes whole goes through here.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace klv::files {

// Replaces `path` with a file holding exactly `bytes`, with permission bits exactly `mode`.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode);

// The same with the content written by `fill`, which gets the temporary file open for writing
// and its path (for writers that open the file themselves, such as SQLite's VACUUM INTO; the file
// is empty). Anything `fill` creates beside the temporary file is its own to remove.
using Fill = std::function<Status(int fd, const std::filesystem::path& temporary)>;
Status replace_file_atomically(const std::filesystem::path& path, mode_t mode, const Fill& fill);

// The start of the name of every temporary file made for `path` (".<name>.tmp-"), in its folder.
std::string temporary_prefix(const std::filesystem::path& path);
// Removes what a writer killed before its rename left in the folder: every entry whose name
// begins with temporary_prefix(path) (the temporary file and anything named after it).
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace klv::files
