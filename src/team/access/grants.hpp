#pragma once
// Saving a server access grant: the form an owner or admin fills in, its checks, and the save
// that writes the grant's vault items, registers it and provisions it where it can at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "team/server_access/server_access.hpp"

namespace klv::team_access {

struct GrantInput {
    std::string org_id;
    std::string user_id;
    std::string server_ref;
    server_access::LinuxLevel linux_level = server_access::LinuxLevel::user;
    server_access::AccountMode account_mode = server_access::AccountMode::created;
    std::string linux_username;
    std::vector<std::string> capabilities;
    bool key_verified = false;
    bool jit = false;
    bool operator==(const GrantInput&) const = default;
};

inline constexpr std::string_view kAccountMismatch =
    "the Linux level, account and username do not fit together";
inline constexpr std::string_view kJitNeedsExisting =
    "a just-in-time grant uses an existing account or root";
inline constexpr std::string_view kCapabilitiesInvalid =
    "capabilities must be distinct names from the catalog";
inline constexpr std::string_view kVerifyKeyFirst =
    "Verify this member's key fingerprint first: root, sudo and existing accounts need a verified "
    "key. A new account at level user does not.";

// The first rule the input breaks, as the message the page shows; none when it may be saved.
std::optional<std::string> validate_grant_input(const GrantInput& input);
// Whether the grant may go ahead without a verified member key: a created account of level user.
bool needs_verified_key(const GrantInput& input);

}  // namespace klv::team_access

template <>
struct klv::records::Schema<klv::team_access::GrantInput> {
    using R = klv::team_access::GrantInput;
    static constexpr std::string_view name = "GrantInput";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("org_id", &R::org_id, kRequired),
                   field("user_id", &R::user_id, kRequired),
                   field("server_ref", &R::server_ref, kRequired),
                   field("linux_level", &R::linux_level, kRequired),
                   field("account_mode", &R::account_mode, kRequired),
                   field("linux_username", &R::linux_username, kRequired),
                   field("capabilities", &R::capabilities, kRequired),
                   field("key_verified", &R::key_verified),
                   field("jit", &R::jit)};
};
