#pragma once
// The page assets built into the executable: looked up by path and inflated on first use.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::shell::assets {

struct Asset {
    std::string path;
    std::string mime;
    std::shared_ptr<const std::string> body;
};

// The asset at `path` ("index.html", "app.js"); a leading "/" is ignored. Nothing when the table
// has no such file; an error when its packed bytes do not inflate to the recorded size.
Result<std::optional<Asset>> find(std::string_view path);

// Every path in the table, in table order.
std::vector<std::string> paths();

// The MIME type the table uses for a file name (by extension).
std::string mime_for(std::string_view name);

}  // namespace klv::shell::assets
