#pragma once
// Whether a newer signed build of the AppImage copy exists: the build's update configuration,
// the channel, the manifest fetched from the update site within its size bound, the version
// syntax and its precedence, and how this copy was installed.
//
// Module klv_updates (src/updates/): `commands::updates::register_commands`: `telemetry_record`,
// `app_update_check` (blocking), `app_update_install_mode`, `app_update_install` (blocking,
// `progress` channel, audited `app_update.install`), `app_update_cancel` (synchronous),
// `app_update_restart` (blocking), `app_update_open_store` (always refused here); the install
// (`app_update_install.hpp`); the update check (`app_update.hpp`). The telemetry catalogue, queue
// and sender that `telemetry_record` feeds are in src/telemetry/.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::app_update {

inline constexpr std::size_t kManifestLimit = 524'288;
inline constexpr std::string_view kTarget = "linux-x86_64";

struct SemVerPart {
    std::variant<std::uint64_t, std::string> value;
    bool operator==(const SemVerPart&) const = default;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<SemVerPart> pre;

    static std::expected<SemVer, std::string> parse(std::string_view text);
    // Semantic Versioning 2.0.0 precedence.
    static std::strong_ordering compare(const SemVer& a, const SemVer& b);
    bool operator==(const SemVer&) const = default;
};

// One numeric core component; the error text when it is not one.
std::expected<std::uint64_t, std::string> parse_version_number(std::string_view text);

struct Configuration {
    std::string stable_url;
    std::string beta_url;
    std::string public_key_pem;
};

// The stable manifest URL and the public key, trimmed; none when either is empty (signed
// updates are off in this build).
std::optional<std::pair<std::string, std::string>> configured();

struct UpdateArtifact {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, UpdateArtifact> platforms;
};

struct UpdateStatus {
    bool configured = false;
    bool available = false;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
    std::string target;
    std::string install_mode;
    std::string status_code;
    std::string status_message;
    std::string channel;
    bool channel_fallback = false;
    bool mandatory = false;
};

// Only https without a user name or password.
std::expected<std::string, DomainError> https_url(std::string_view text, std::string_view field);

// The AppImage file this copy runs from (APPIMAGE, else the executable named *.AppImage), when it
// is a regular file.
std::optional<std::string> running_appimage();
// "appimage"; "package_manager" for a copy in a folder package managers install into;
// "unpackaged" for any other copy (a build folder, an unpacked archive).
std::string install_mode();
// The refusal, and the check's words, for a copy that is neither an AppImage nor a package.
DomainError unpackaged_install_refused(std::string_view version);

struct Channel {
    bool beta = false;
    bool fallback = false;
    std::string url;
};
Channel choose_channel(bool beta_selected);
// Whether the settings choose the beta channel.
bool selected_beta(AppState& state);

// Why an offered version is not for this channel: the stable channel takes only stable versions,
// since the signature covers the version but not the channel it was published on.
std::optional<std::string> channel_refusal(bool beta, const SemVer& offered,
                                           std::string_view version);

// The manifest of the channel, within its bounds, and the public key.
std::expected<std::pair<UpdateManifest, std::string>, DomainError> fetch_manifest(bool beta);

std::expected<UpdateStatus, DomainError> check(AppState& state);

namespace testing {
void set_configuration(std::optional<Configuration> configuration);
void set_running_executable(std::optional<std::string> path);
}  // namespace testing

}  // namespace klv::app_update

template <>
struct klv::records::Schema<klv::app_update::UpdateArtifact> {
    using R = klv::app_update::UpdateArtifact;
    static constexpr std::string_view name = "UpdateArtifact";
    static constexpr auto fields =
        std::tuple{field("url", &R::url, kRequired), field("signature", &R::signature, kRequired)};
};

template <>
struct klv::records::Schema<klv::app_update::UpdateManifest> {
    using R = klv::app_update::UpdateManifest;
    static constexpr std::string_view name = "UpdateManifest";
    static constexpr auto fields =
        std::tuple{field("version", &R::version, kRequired), field("notes", &R::notes),
                   field("pub_date", &R::pub_date), field("platforms", &R::platforms, kRequired)};
};

template <>
struct klv::records::Schema<klv::app_update::UpdateStatus> {
    using R = klv::app_update::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr auto fields = std::tuple{field("configured", &R::configured),
                                              field("available", &R::available),
                                              field("currentVersion", &R::current_version),
                                              field("version", &R::version),
                                              field("notes", &R::notes),
                                              field("publishedAt", &R::published_at),
                                              field("target", &R::target),
                                              field("installMode", &R::install_mode),
                                              field("statusCode", &R::status_code),
                                              field("statusMessage", &R::status_message),
                                              field("channel", &R::channel),
                                              field("channelFallback", &R::channel_fallback),
                                              field("mandatory", &R::mandatory)};
};
