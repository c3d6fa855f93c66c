#pragma once
// The permissions editor's commands: who owns a remote item and whether the login is root
// (`sftp_permissions_probe`), how many entries a change of a whole tree would touch
// (`sftp_permissions_count`, stopping at 100,001), and the change itself
// (`sftp_permissions_apply`: mode, owner and group, once or for a tree). Each runs a short POSIX
// shell script over the server's master or directly; none uses sudo, and an owner or group
// change acts on each entry itself, never on what a link points to.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::remote_permissions {

struct PermissionsProbe {
    std::optional<std::string> owner;
    std::optional<std::string> group;
    bool root = false;
    bool shell = false;

    bool operator==(const PermissionsProbe&) const = default;
};

inline constexpr std::uint64_t kCountCap = 100'001;

// The probe script for the path in its shell form.
std::string probe_script(std::string_view path);
// The probe's answer from its run; nothing when the run shows a broken connection.
std::optional<PermissionsProbe> parse_probe(const models::CommandOutput& run);
std::string count_script(std::string_view path);
// A number of at most 20 digits with an optional leading "+", white space around it allowed.
std::optional<std::uint64_t> parse_count(std::string_view text);
// The checks of a change that need no server, in their order; the refusal's text.
std::optional<std::string> change_refusal(const PermissionChange& change);
// The change script for everything but a single mode change.
std::string change_script(const PermissionChange& change);
// One batch of a recursive change as a shell script: $1 the chosen folder, then the entries; each
// entry with a symbolic link among its folders below the chosen one is left alone and named on
// standard error (exit 1), every other gets `command` with the entry as its last word.
std::string checked_batch(std::string_view command);
// "mode 755 · owner root · group adm · recursive", each part only when given.
std::string change_detail(const PermissionChange& change);

}  // namespace klv::remote_permissions

namespace klv::commands::files {

struct PermissionLimits {
    std::chrono::seconds count{30};
    std::chrono::seconds change{1'800};
};

// The count, and a checked change run as its script, on a loaded server without the lock,
// policy and audit steps (the commands add them; benchmarks measure this).
std::expected<std::uint64_t, DomainError> count_on(TransferManager& transfers,
                                                   const models::Server& server,
                                                   std::string_view path);
std::expected<void, DomainError> change_on(TransferManager& transfers, const models::Server& server,
                                           const remote_permissions::PermissionChange& change);

// sftp_permissions_probe, sftp_permissions_count, sftp_permissions_apply.
void register_permissions(dispatch::CommandTable& table);

namespace testing {
void set_permission_limits(const PermissionLimits& limits);
}  // namespace testing

}  // namespace klv::commands::files

template <>
struct klv::records::Schema<klv::remote_permissions::PermissionsProbe> {
    using R = klv::remote_permissions::PermissionsProbe;
    static constexpr std::string_view name = "PermissionsProbe";
    static constexpr auto fields = std::tuple{field("owner", &R::owner), field("group", &R::group),
                                              field("root", &R::root), field("shell", &R::shell)};
};
