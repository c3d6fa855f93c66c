#pragma once
// Pieces of the import and exchange-file commands that other code and the tests reach.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace klv::commands::imports {

// Replaces `path` with a document holding `bytes`, as any editor would save one: a temporary file
// beside it (created exclusively, never through a link, mode 0666 less the umask), flushed and
// renamed over the target. A failure removes the temporary file and leaves the old file alone.
Status write_document(const std::filesystem::path& path, std::string_view bytes);

}  // namespace klv::commands::imports
