#pragma once
// The shared pieces of remote commands that change or search files on a server: the check of a
// remote path before it reaches a command line, the permission-change request as the page sends
// it, and the wording of a failed remote run. Nothing here opens a connection.
//
// Module klv_hosts (src/operations/hosts/): host inventories over SSH: the remote permission checks
// the file browser uses (`remote_permissions.hpp`), the process explorer (`process_explorer.hpp`),
// system services (`services.hpp`) and their commands (`commands.hpp`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"

namespace klv::remote_permissions {

struct PermissionChange {
    std::string path;
    std::optional<std::string> mode;
    std::optional<std::string> owner;
    std::optional<std::string> group;
    bool recursive = false;
    bool production_confirmed = false;

    bool operator==(const PermissionChange&) const = default;
};

// The marker the permission-change script prints when it needs root for an owner or group.
inline constexpr std::string_view kNotRootMarker = "KLV_ERR not_root";

// The text as a quoted literal: in double quotes, `"` and `\` escaped, TAB, LF, CR and NUL as
// \t \n \r \0, every other control character as \u{hex}.
std::string quoted_literal(std::string_view text);

// Accepts an absolute path or one that starts at a home folder ("~", "~/x", "~name/x").
std::expected<void, Error> check_path(std::string_view path);

// The error of a remote command that failed: "{label}: {detail}", the detail being the first 10
// lines of its standard error (or its exit status), with known secrets masked. Waits for the
// start-up load of known secrets: never call it under the database lock.
Error failure(const models::CommandOutput& run, std::string_view label);

// The verdict on a permission-change run of `path`.
std::expected<void, Error> outcome(const models::CommandOutput& run, bool stopped,
                                   std::string_view path);

}  // namespace klv::remote_permissions

template <>
struct klv::records::Schema<klv::remote_permissions::PermissionChange> {
    using R = klv::remote_permissions::PermissionChange;
    static constexpr std::string_view name = "PermissionChange";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("path", &R::path, kRequired),
                   field("mode", &R::mode),
                   field("owner", &R::owner),
                   field("group", &R::group),
                   field("recursive", &R::recursive),
                   field("production_confirmed", &R::production_confirmed)};
};
