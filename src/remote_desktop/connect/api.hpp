#pragma once
// The Connect directory on the account service: a person looked up by username or e-mail with
// that person's devices, and this user's own profile. Every call reads the configuration, the
// token and a fresh client anew, so a sign-in or sign-out counts from the next call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "remote_desktop/connect/manager.hpp"

namespace klv::remote_connect::api {

struct LookupUser {
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
    bool operator==(const LookupUser&) const = default;
};
struct LookupDevice {
    std::string device_id;
    std::string device_name;
    std::string platform;
    bool is_self = false;
    bool operator==(const LookupDevice&) const = default;
};
struct LookupResult {
    LookupUser user;
    std::vector<LookupDevice> devices;
    bool operator==(const LookupResult&) const = default;
};
struct ConnectProfile {
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
    bool operator==(const ConnectProfile&) const = default;
};

// One authenticated request to the service; the reply decoded as T (an object, nothing after it).
template <class T>
std::expected<T, ConnectError> request(const AccountSource& account, std::string_view method,
                                       std::string_view path,
                                       const std::optional<nlohmann::json>& body);

// The checks that run before any network step.
std::expected<std::string, ConnectError> lookup_text(std::string_view user);
std::expected<std::string, ConnectError> normal_handle(std::string_view handle);
std::expected<std::optional<std::string>, ConnectError> normal_display_name(
    const std::optional<std::string>& name);

std::expected<LookupResult, ConnectError> lookup(const AccountSource& account,
                                                 std::string_view user);
std::expected<ConnectProfile, ConnectError> set_profile(
    const AccountSource& account, std::string_view handle,
    const std::optional<std::string>& display_name);
std::expected<ConnectProfile, ConnectError> get_profile(const AccountSource& account);

}  // namespace klv::remote_connect::api

template <>
struct klv::records::Schema<klv::remote_connect::api::LookupUser> {
    using R = klv::remote_connect::api::LookupUser;
    static constexpr std::string_view name = "LookupUser";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{records::field("handle", &R::handle),
                                              records::field("display_name", &R::display_name)};
};
template <>
struct klv::records::Schema<klv::remote_connect::api::LookupDevice> {
    using R = klv::remote_connect::api::LookupDevice;
    static constexpr std::string_view name = "LookupDevice";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{records::field("device_id", &R::device_id, records::kRequired),
                   records::field("device_name", &R::device_name, records::kRequired),
                   records::field("platform", &R::platform, records::kRequired),
                   records::field("is_self", &R::is_self, records::kRequired)};
};
template <>
struct klv::records::Schema<klv::remote_connect::api::LookupResult> {
    using R = klv::remote_connect::api::LookupResult;
    static constexpr std::string_view name = "LookupResult";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{records::field("user", &R::user, records::kRequired),
                   records::field("devices", &R::devices, records::kRequired)};
};
template <>
struct klv::records::Schema<klv::remote_connect::api::ConnectProfile> {
    using R = klv::remote_connect::api::ConnectProfile;
    static constexpr std::string_view name = "ConnectProfile";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{records::field("handle", &R::handle),
                                              records::field("display_name", &R::display_name)};
};
