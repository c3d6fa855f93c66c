#pragma once
// SshOptions: the per-server choices that change how ssh is started for one server, with its
// companions EnvVar and X11Forwarding, and their checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/external_secret.hpp"
#include "models/record.hpp"
#include "models/ssh_proxy.hpp"

namespace klv::models {

enum class X11Forwarding { untrusted, trusted };

struct EnvVar {
    std::string name;
    std::string value;

    bool operator==(const EnvVar&) const = default;
};

struct SshOptions {
    bool forward_agent = false;
    std::optional<std::uint32_t> keepalive_secs;
    std::optional<std::string> startup_command;
    std::optional<std::string> certificate_path;
    std::optional<std::string> identity_agent;
    std::optional<std::string> pkcs11_provider;
    std::optional<X11Forwarding> forward_x11;
    bool legacy_algorithms = false;
    bool compression = false;
    std::vector<EnvVar> env_vars;
    std::optional<SshProxy> proxy;
    bool mosh = false;
    std::optional<std::string> vpn_profile;
    std::optional<ExternalSecret> external_password;

    bool operator==(const SshOptions&) const = default;

    // Nothing, or the message of the first rule that fails.
    std::optional<std::string> validate() const;
};

// The rule for option values that name a file or socket on this computer.
std::optional<std::string> validate_option_path(std::string_view label, std::string_view value);

}  // namespace klv::models

template <>
struct klv::records::Enum<klv::models::X11Forwarding> {
    using E = klv::models::X11Forwarding;
    static constexpr std::string_view name = "X11Forwarding";
    static constexpr std::array values = {std::pair{E::untrusted, std::string_view("untrusted")},
                                          std::pair{E::trusted, std::string_view("trusted")}};
};

template <>
struct klv::records::Schema<klv::models::EnvVar> {
    using R = klv::models::EnvVar;
    static constexpr std::string_view name = "EnvVar";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("value", &R::value, kRequired)};
};

template <>
struct klv::records::Schema<klv::models::SshOptions> {
    using R = klv::models::SshOptions;
    static constexpr std::string_view name = "SshOptions";
    static constexpr auto fields =
        std::tuple{field("forward_agent", &R::forward_agent),
                   field("keepalive_secs", &R::keepalive_secs),
                   field("startup_command", &R::startup_command),
                   field("certificate_path", &R::certificate_path),
                   field("identity_agent", &R::identity_agent),
                   field("pkcs11_provider", &R::pkcs11_provider, kOmitDefault),
                   field("forward_x11", &R::forward_x11),
                   field("legacy_algorithms", &R::legacy_algorithms, kOmitDefault),
                   field("compression", &R::compression, kOmitDefault),
                   field("env_vars", &R::env_vars, kOmitDefault),
                   field("proxy", &R::proxy, kOmitDefault),
                   field("mosh", &R::mosh, kOmitDefault),
                   field("vpn_profile", &R::vpn_profile, kOmitDefault),
                   field("external_password", &R::external_password, kOmitDefault)};
};
