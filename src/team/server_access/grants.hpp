#pragma once
// A server access grant as the account service reports it, and the work lease an administrator's
// device holds on it. Only ever read: a missing required key, a repeated key, a wrong type or an
// unknown enumeration value refuses the whole record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "team/server_access/server_access.hpp"

namespace klv::server_access {

struct GrantLease {
    std::optional<std::string> expires_at;
    bool this_device = false;
    bool operator==(const GrantLease&) const = default;
};

struct GrantView {
    std::string id;
    std::string user_id;
    std::optional<std::string> member_email;
    std::string server_ref;
    LinuxLevel linux_level = LinuxLevel::user;
    AccountMode account_mode = AccountMode::created;
    std::vector<std::string> capabilities;
    std::string status;
    std::optional<std::string> failed_op;
    std::optional<RevokeMode> revoke_mode;
    std::optional<std::string> error_code;
    std::uint64_t version = 0;
    std::optional<std::string> published_key_fingerprint;
    std::optional<std::string> member_key_fingerprint;
    std::optional<std::string> installed_key_fingerprint;
    std::optional<GrantLease> lease;
    bool jit = false;
    std::optional<std::string> expires_at;
    bool operator==(const GrantView&) const = default;

    // A just-in-time grant still pending without an approved window: nothing to provision yet.
    bool awaits_request() const { return jit && status == "pending" && !expires_at; }
};

}  // namespace klv::server_access

template <>
struct klv::records::Schema<klv::server_access::GrantLease> {
    using R = klv::server_access::GrantLease;
    static constexpr std::string_view name = "GrantLease";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("expires_at", &R::expires_at),
                                              field("this_device", &R::this_device, kRequired)};
};

template <>
struct klv::records::Schema<klv::server_access::GrantView> {
    using R = klv::server_access::GrantView;
    static constexpr std::string_view name = "GrantView";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),
                   field("user_id", &R::user_id, kRequired),
                   field("member_email", &R::member_email),
                   field("server_ref", &R::server_ref, kRequired),
                   field("linux_level", &R::linux_level, kRequired),
                   field("account_mode", &R::account_mode, kRequired),
                   field("capabilities", &R::capabilities),
                   field("status", &R::status, kRequired),
                   field("failed_op", &R::failed_op),
                   field("revoke_mode", &R::revoke_mode),
                   field("error_code", &R::error_code),
                   field("version", &R::version, kRequired),
                   field("published_key_fingerprint", &R::published_key_fingerprint),
                   field("member_key_fingerprint", &R::member_key_fingerprint),
                   field("installed_key_fingerprint", &R::installed_key_fingerprint),
                   field("lease", &R::lease),
                   field("jit", &R::jit),
                   field("expires_at", &R::expires_at)};
};
