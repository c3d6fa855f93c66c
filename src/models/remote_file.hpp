#pragma once
// RemoteFile: one entry of a remote folder listing; RemoteStat: the details of one remote path.
// Only ever written.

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

// The listing order: folders first, then by the name after full Unicode lower-casing (root
// locale), compared byte by byte; stable.
void sort_listing(std::vector<RemoteFile>& entries);
// The name after full Unicode lower-casing (root locale), as UTF-8.
std::string lower_name(const std::string& name);

// One remote path: the path as asked for, its kind ("file", "dir", "symlink", "other", or
// "unknown" without permission bits), the ls-style permissions ("?---------" when unknown) and
// the mode bits & 07777 as four octal digits.
struct RemoteStat {
    std::string path;
    std::string kind;
    std::optional<std::uint64_t> size;
    std::string permissions;
    std::optional<std::string> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::int64_t> modified;

    bool operator==(const RemoteStat&) const = default;
};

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

template <>
struct klv::records::Schema<klv::models::RemoteStat> {
    using R = klv::models::RemoteStat;
    static constexpr std::string_view name = "RemoteStat";
    static constexpr auto fields =
        std::tuple{field("path", &R::path), field("kind", &R::kind),
                   field("size", &R::size), field("permissions", &R::permissions),
                   field("mode", &R::mode), field("uid", &R::uid),
                   field("gid", &R::gid),   field("modified", &R::modified)};
};
