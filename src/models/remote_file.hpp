#pragma once
// RemoteFile: one entry of a remote folder listing. Only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::models {

struct RemoteFile {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::string permissions;
    std::optional<std::int64_t> modified;
    std::optional<bool> link_target_dir;  // symbolic links only

    bool operator==(const RemoteFile&) const = default;
};

// The listing order: folders first, then by name in lower case, byte by byte; stable.
void sort_listing(std::vector<RemoteFile>& entries);

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::RemoteFile> {
    using R = klv::models::RemoteFile;
    static constexpr std::string_view name = "RemoteFile";
    static constexpr auto fields =
        std::tuple{field("name", &R::name),
                   field("is_dir", &R::is_dir),
                   field("size", &R::size),
                   field("permissions", &R::permissions),
                   field("modified", &R::modified),
                   field("link_target_dir", &R::link_target_dir, kOmitDefault)};
};
