#pragma once
// Hands addresses and files to the desktop's default applications.
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace klv::shell::opener {

// Opens a URI (https://..., mailto:...) with the desktop's handler for its scheme.
Status open_uri(const std::string& uri);
// Opens a file or folder with the desktop's application for its type. The path must exist.
Status open_path(const std::filesystem::path& path);

}  // namespace klv::shell::opener
