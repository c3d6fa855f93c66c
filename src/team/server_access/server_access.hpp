#pragma once
// The server-access vocabulary every part of team server access agrees on: the catalogue built
// into the program (capabilities, Linux levels, account modes, provisioning error codes and two
// limits), the enumerations of grant records, and the validators every grant passes before
// anything runs on a server. Also the resource-access claim of the signed account document,
// whose permissions the team features read.
//
// Module klv_server_access (src/team/server_access/): the server-access catalogue
// (`server_access::CATALOG`, parsed once from the embedded text),
// `AccountMode`/`LinuxLevel`/`RevokeMode`, the RE2 patterns `USERNAME`/`WARN_CODE`,
// `validate_grant_id`, `validate_username`, `check_account`; the
// `resource_access::ResourceAccessClaim` record; the access levels (`access.hpp`) and the grant
// records as the service reports them (`grants.hpp`); the one fixed access script
// (`access_script.sh`, embedded at configure time into `kScriptText`, `script.hpp`: `wrap` with its
// elevation prelude) and the judging of its runs (`report.hpp`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"

namespace re2 {
class RE2;
}

namespace klv::server_access {

struct Catalog {
    std::vector<std::string> capabilities;
    std::vector<std::string> linux_levels;
    std::vector<std::string> account_modes;
    std::vector<std::string> error_codes;
    std::uint64_t max_grants_per_member = 0;
    std::uint64_t lease_seconds = 0;
    bool operator==(const Catalog&) const = default;

    bool has_capability(std::string_view name) const;
    bool has_linux_level(std::string_view name) const;
    bool has_error_code(std::string_view code) const;
};

// The embedded catalogue document, as compiled in.
extern const std::string_view kCatalogText;

// The process-wide catalogue, parsed once on first use.
const Catalog& CATALOG();

enum class AccountMode { created, existing, root };
enum class LinuxLevel { root, sudo, user };
enum class RevokeMode { lock, delete_, key_only };

// `^[a-z_][a-z0-9_-]{0,31}$` and `^[a-z_]{1,64}$`, compiled once; both match whole texts only.
const re2::RE2& USERNAME();
const re2::RE2& WARN_CODE();

// Only the canonical lower-case hyphenated UUID.
Status validate_grant_id(std::string_view id);
Status validate_username(std::string_view name);
// The user name, mode and level fit together.
Status check_account(std::string_view username, AccountMode mode, std::optional<LinuxLevel> level);

}  // namespace klv::server_access

namespace klv::resource_access {

struct RunbookAccess {
    std::string id;
    nlohmann::json permissions;
    bool operator==(const RunbookAccess&) const = default;
};

struct OrgResources {
    std::string org_id;
    nlohmann::json vault;
    std::vector<RunbookAccess> runbooks;
    bool operator==(const OrgResources&) const = default;
};

struct ResourceAccessClaim {
    std::string version;
    std::vector<OrgResources> orgs;
    bool operator==(const ResourceAccessClaim&) const = default;
};

}  // namespace klv::resource_access

template <>
struct klv::records::Schema<klv::server_access::Catalog> {
    using R = klv::server_access::Catalog;
    static constexpr std::string_view name = "Catalog";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("capabilities", &R::capabilities, kRequired),
                   field("linux_levels", &R::linux_levels, kRequired),
                   field("account_modes", &R::account_modes, kRequired),
                   field("error_codes", &R::error_codes, kRequired),
                   field("max_grants_per_member", &R::max_grants_per_member, kRequired),
                   field("lease_seconds", &R::lease_seconds, kRequired)};
};

template <>
struct klv::records::Enum<klv::server_access::AccountMode> {
    using E = klv::server_access::AccountMode;
    static constexpr std::string_view name = "AccountMode";
    static constexpr std::array values = {std::pair{E::created, std::string_view("created")},
                                          std::pair{E::existing, std::string_view("existing")},
                                          std::pair{E::root, std::string_view("root")}};
};

template <>
struct klv::records::Enum<klv::server_access::LinuxLevel> {
    using E = klv::server_access::LinuxLevel;
    static constexpr std::string_view name = "LinuxLevel";
    static constexpr std::array values = {std::pair{E::root, std::string_view("root")},
                                          std::pair{E::sudo, std::string_view("sudo")},
                                          std::pair{E::user, std::string_view("user")}};
};

template <>
struct klv::records::Enum<klv::server_access::RevokeMode> {
    using E = klv::server_access::RevokeMode;
    static constexpr std::string_view name = "RevokeMode";
    static constexpr std::array values = {std::pair{E::lock, std::string_view("lock")},
                                          std::pair{E::delete_, std::string_view("delete")},
                                          std::pair{E::key_only, std::string_view("key_only")}};
};

template <>
struct klv::records::Schema<klv::resource_access::RunbookAccess> {
    using R = klv::resource_access::RunbookAccess;
    static constexpr std::string_view name = "RunbookAccess";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired), field("permissions", &R::permissions)};
};

template <>
struct klv::records::Schema<klv::resource_access::OrgResources> {
    using R = klv::resource_access::OrgResources;
    static constexpr std::string_view name = "OrgResources";
    static constexpr auto fields =
        std::tuple{field("org_id", &R::org_id, kRequired), field("vault", &R::vault),
                   field("runbooks", &R::runbooks)};
};

template <>
struct klv::records::Schema<klv::resource_access::ResourceAccessClaim> {
    using R = klv::resource_access::ResourceAccessClaim;
    static constexpr std::string_view name = "ResourceAccessClaim";
    static constexpr auto fields =
        std::tuple{field("version", &R::version, kRequired), field("orgs", &R::orgs)};
};
