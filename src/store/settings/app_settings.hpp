#pragma once
// AppSettings: the one record of every user preference. It is stored as one JSON object in the
// single row of app_settings, sent to the page in the same form and read by every subsystem that
// needs a preference. The JSON form is declared through the record layer: 41 keys in field
// order, ten of them required, enumerations as their lower-case names, the two optional paths as
// null when unset. Reading checks form only; ranges and consistency are validate()'s.
//
// Module klv_settings (src/store/settings/): `AppSettings` and its JSON form, settings validation
// with the editor, AnyDesk and AI checks, `database::load_settings` (repair, forced machine-policy
// values through a hook, the audit switch) and `database::save_settings`, the app lock's configured
// flag and the JSON forms of its reports, `settings::telemetry_opt_out` (each save with telemetry
// off raises the flags watched for it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::settings {

// The only version of the settings record this build reads and writes.
inline constexpr std::uint32_t kSchemaVersion = 1;

std::string default_ai_suggestions_model();
std::string default_ai_suggestions_endpoint();

enum class Theme {
    system,
    dark,
    light,
    nord,
    dracula,
    tokyo_night,
    solarized_dark,
    solarized_light,
    github_dark,
    github_light,
    catppuccin_mocha,
    catppuccin_latte,
    gruvbox_dark,
    gruvbox_light,
    one_dark,
    rose_pine,
    kanagawa,
    everforest,
    high_contrast,
};
enum class UiFont { system, inter, ibm_plex_sans, noto_sans, ubuntu, roboto };
enum class UiDensity { compact, comfortable, spacious };
enum class TerminalFont {
    jetbrains_mono,
    fira_code,
    cascadia_code,
    ibm_plex_mono,
    source_code_pro,
    dejavu_sans_mono,
    system_mono,
};
enum class TerminalCursorStyle { block, underline, bar };
enum class AiSuggestionsProvider { anthropic, openai_compatible };
enum class TransferConflictPolicy { ask, overwrite, rename, skip };
enum class UpdateChannel { stable, beta };

struct DefaultPorts {
    std::uint16_t ssh = 22;
    std::uint16_t ftp = 21;
    std::uint16_t rdp = 3389;
    std::uint16_t vnc = 5900;

    bool operator==(const DefaultPorts&) const = default;
};

// A default-constructed record holds every default (`defaults()` names that).
struct AppSettings {
    std::uint32_t schema_version = kSchemaVersion;
    Theme theme = Theme::system;
    UiFont ui_font = UiFont::system;
    UiDensity ui_density = UiDensity::comfortable;
    TerminalFont terminal_font = TerminalFont::jetbrains_mono;
    std::uint16_t terminal_font_size = 13;
    std::uint16_t terminal_line_height_percent = 100;
    TerminalCursorStyle terminal_cursor_style = TerminalCursorStyle::block;
    std::uint16_t terminal_background_opacity_percent = 100;
    bool terminal_suggestions_enabled = true;
    bool ai_suggestions_enabled = false;
    AiSuggestionsProvider ai_suggestions_provider = AiSuggestionsProvider::anthropic;
    std::string ai_suggestions_model = default_ai_suggestions_model();
    std::string ai_suggestions_endpoint = default_ai_suggestions_endpoint();
    std::uint8_t ai_suggestions_history = 5;
    bool session_recording_enabled = false;
    std::uint32_t session_recording_retention_days = 30;
    std::uint32_t session_recording_max_total_mb = 2048;
    DefaultPorts default_ports;
    std::uint64_t health_refresh_interval_ms = 3000;
    std::uint32_t history_retention_days = 90;
    std::uint32_t app_lock_timeout_minutes = 15;
    TransferConflictPolicy transfer_conflict_policy = TransferConflictPolicy::ask;
    bool desktop_clipboard_enabled = true;
    bool desktop_audio_enabled = true;
    bool desktop_notifications_enabled = true;
    bool phone_alerts_enabled = false;
    bool keep_running_in_background = false;
    bool start_at_login = false;
    bool onboarding_completed = false;
    bool telemetry_enabled = false;
    bool audit_full_command_text = false;
    bool automatic_update_checks = true;
    UpdateChannel update_channel = UpdateChannel::stable;
    std::optional<std::string> anydesk_path;
    bool background_health_enabled = false;
    std::uint32_t background_health_interval_secs = 60;
    std::uint32_t editor_max_file_mib = 5;
    bool editor_keep_backup = false;
    std::optional<std::string> external_editor_path;
    bool presence_sharing_enabled = true;

    bool operator==(const AppSettings&) const = default;

    static AppSettings defaults() { return AppSettings{}; }

    // The first failing range or consistency check, as a validation error naming the key.
    std::expected<void, DomainError> validate() const;
};

// A failed check: the key it names ("default_ports.ssh" for a nested one) and its message.
struct SettingProblem {
    std::string field;
    std::string message;

    bool operator==(const SettingProblem&) const = default;
};
// The first failing check of validate(), as a plain value.
std::optional<SettingProblem> first_problem(const AppSettings& settings);

// The JSON form: compact, the 41 keys in field order.
std::string write_settings(const AppSettings& settings);

// The three readers of the one form. An error names the offending key or value; from text or
// bytes a key given twice is refused and only white space may follow the object.
Result<AppSettings> read_settings(std::string_view text);
Result<AppSettings> read_settings(std::span<const std::byte> bytes);
Result<AppSettings> read_settings_value(const nlohmann::json& value);

}  // namespace klv::settings

namespace klv {
using settings::AppSettings;
}  // namespace klv

#define KLV_SETTINGS_ENUM_VALUE(E, v) \
    std::pair {                       \
        E::v, std::string_view(#v)    \
    }

template <>
struct klv::records::Enum<klv::settings::Theme> {
    using E = klv::settings::Theme;
    static constexpr std::string_view name = "Theme";
    static constexpr std::array values = {KLV_SETTINGS_ENUM_VALUE(E, system),
                                          KLV_SETTINGS_ENUM_VALUE(E, dark),
                                          KLV_SETTINGS_ENUM_VALUE(E, light),
                                          KLV_SETTINGS_ENUM_VALUE(E, nord),
                                          KLV_SETTINGS_ENUM_VALUE(E, dracula),
                                          KLV_SETTINGS_ENUM_VALUE(E, tokyo_night),
                                          KLV_SETTINGS_ENUM_VALUE(E, solarized_dark),
                                          KLV_SETTINGS_ENUM_VALUE(E, solarized_light),
                                          KLV_SETTINGS_ENUM_VALUE(E, github_dark),
                                          KLV_SETTINGS_ENUM_VALUE(E, github_light),
                                          KLV_SETTINGS_ENUM_VALUE(E, catppuccin_mocha),
                                          KLV_SETTINGS_ENUM_VALUE(E, catppuccin_latte),
                                          KLV_SETTINGS_ENUM_VALUE(E, gruvbox_dark),
                                          KLV_SETTINGS_ENUM_VALUE(E, gruvbox_light),
                                          KLV_SETTINGS_ENUM_VALUE(E, one_dark),
                                          KLV_SETTINGS_ENUM_VALUE(E, rose_pine),
                                          KLV_SETTINGS_ENUM_VALUE(E, kanagawa),
                                          KLV_SETTINGS_ENUM_VALUE(E, everforest),
                                          KLV_SETTINGS_ENUM_VALUE(E, high_contrast)};
};

template <>
struct klv::records::Enum<klv::settings::UiFont> {
    using E = klv::settings::UiFont;
    static constexpr std::string_view name = "UiFont";
    static constexpr std::array values = {
        KLV_SETTINGS_ENUM_VALUE(E, system),        KLV_SETTINGS_ENUM_VALUE(E, inter),
        KLV_SETTINGS_ENUM_VALUE(E, ibm_plex_sans), KLV_SETTINGS_ENUM_VALUE(E, noto_sans),
        KLV_SETTINGS_ENUM_VALUE(E, ubuntu),        KLV_SETTINGS_ENUM_VALUE(E, roboto)};
};

template <>
struct klv::records::Enum<klv::settings::UiDensity> {
    using E = klv::settings::UiDensity;
    static constexpr std::string_view name = "UiDensity";
    static constexpr std::array values = {KLV_SETTINGS_ENUM_VALUE(E, compact),
                                          KLV_SETTINGS_ENUM_VALUE(E, comfortable),
                                          KLV_SETTINGS_ENUM_VALUE(E, spacious)};
};

template <>
struct klv::records::Enum<klv::settings::TerminalFont> {
    using E = klv::settings::TerminalFont;
    static constexpr std::string_view name = "TerminalFont";
    static constexpr std::array values = {
        KLV_SETTINGS_ENUM_VALUE(E, jetbrains_mono),  KLV_SETTINGS_ENUM_VALUE(E, fira_code),
        KLV_SETTINGS_ENUM_VALUE(E, cascadia_code),   KLV_SETTINGS_ENUM_VALUE(E, ibm_plex_mono),
        KLV_SETTINGS_ENUM_VALUE(E, source_code_pro), KLV_SETTINGS_ENUM_VALUE(E, dejavu_sans_mono),
        KLV_SETTINGS_ENUM_VALUE(E, system_mono)};
};

template <>
struct klv::records::Enum<klv::settings::TerminalCursorStyle> {
    using E = klv::settings::TerminalCursorStyle;
    static constexpr std::string_view name = "TerminalCursorStyle";
    static constexpr std::array values = {KLV_SETTINGS_ENUM_VALUE(E, block),
                                          KLV_SETTINGS_ENUM_VALUE(E, underline),
                                          KLV_SETTINGS_ENUM_VALUE(E, bar)};
};

template <>
struct klv::records::Enum<klv::settings::AiSuggestionsProvider> {
    using E = klv::settings::AiSuggestionsProvider;
    static constexpr std::string_view name = "AiSuggestionsProvider";
    static constexpr std::array values = {KLV_SETTINGS_ENUM_VALUE(E, anthropic),
                                          KLV_SETTINGS_ENUM_VALUE(E, openai_compatible)};
};

template <>
struct klv::records::Enum<klv::settings::TransferConflictPolicy> {
    using E = klv::settings::TransferConflictPolicy;
    static constexpr std::string_view name = "TransferConflictPolicy";
    static constexpr std::array values = {
        KLV_SETTINGS_ENUM_VALUE(E, ask), KLV_SETTINGS_ENUM_VALUE(E, overwrite),
        KLV_SETTINGS_ENUM_VALUE(E, rename), KLV_SETTINGS_ENUM_VALUE(E, skip)};
};

template <>
struct klv::records::Enum<klv::settings::UpdateChannel> {
    using E = klv::settings::UpdateChannel;
    static constexpr std::string_view name = "UpdateChannel";
    static constexpr std::array values = {KLV_SETTINGS_ENUM_VALUE(E, stable),
                                          KLV_SETTINGS_ENUM_VALUE(E, beta)};
};

#undef KLV_SETTINGS_ENUM_VALUE

template <>
struct klv::records::Schema<klv::settings::DefaultPorts> {
    using R = klv::settings::DefaultPorts;
    static constexpr std::string_view name = "DefaultPorts";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("ssh", &R::ssh, kRequired), field("ftp", &R::ftp, kRequired),
                   field("rdp", &R::rdp, kRequired), field("vnc", &R::vnc, kRequired)};
};

template <>
struct klv::records::Schema<klv::settings::AppSettings> {
    using R = klv::settings::AppSettings;
    static constexpr std::string_view name = "AppSettings";
    // The stored and the submitted form is always an object.
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, kRequired),
        field("theme", &R::theme, kRequired),
        field("ui_font", &R::ui_font),
        field("ui_density", &R::ui_density),
        field("terminal_font", &R::terminal_font),
        field("terminal_font_size", &R::terminal_font_size),
        field("terminal_line_height_percent", &R::terminal_line_height_percent),
        field("terminal_cursor_style", &R::terminal_cursor_style),
        field("terminal_background_opacity_percent", &R::terminal_background_opacity_percent),
        field("terminal_suggestions_enabled", &R::terminal_suggestions_enabled),
        field("ai_suggestions_enabled", &R::ai_suggestions_enabled),
        field("ai_suggestions_provider", &R::ai_suggestions_provider),
        field("ai_suggestions_model", &R::ai_suggestions_model),
        field("ai_suggestions_endpoint", &R::ai_suggestions_endpoint),
        field("ai_suggestions_history", &R::ai_suggestions_history),
        field("session_recording_enabled", &R::session_recording_enabled),
        field("session_recording_retention_days", &R::session_recording_retention_days),
        field("session_recording_max_total_mb", &R::session_recording_max_total_mb),
        field("default_ports", &R::default_ports, kRequired),
        field("health_refresh_interval_ms", &R::health_refresh_interval_ms, kRequired),
        field("history_retention_days", &R::history_retention_days, kRequired),
        field("app_lock_timeout_minutes", &R::app_lock_timeout_minutes, kRequired),
        field("transfer_conflict_policy", &R::transfer_conflict_policy, kRequired),
        field("desktop_clipboard_enabled", &R::desktop_clipboard_enabled, kRequired),
        field("desktop_audio_enabled", &R::desktop_audio_enabled, kRequired),
        field("desktop_notifications_enabled", &R::desktop_notifications_enabled, kRequired),
        field("phone_alerts_enabled", &R::phone_alerts_enabled),
        field("keep_running_in_background", &R::keep_running_in_background),
        field("start_at_login", &R::start_at_login),
        field("onboarding_completed", &R::onboarding_completed),
        field("telemetry_enabled", &R::telemetry_enabled),
        field("audit_full_command_text", &R::audit_full_command_text),
        field("automatic_update_checks", &R::automatic_update_checks),
        field("update_channel", &R::update_channel),
        field("anydesk_path", &R::anydesk_path),
        field("background_health_enabled", &R::background_health_enabled),
        field("background_health_interval_secs", &R::background_health_interval_secs),
        field("editor_max_file_mib", &R::editor_max_file_mib),
        field("editor_keep_backup", &R::editor_keep_backup),
        field("external_editor_path", &R::external_editor_path),
        field("presence_sharing_enabled", &R::presence_sharing_enabled)};
};
