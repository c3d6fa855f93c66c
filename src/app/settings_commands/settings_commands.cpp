#include "app/settings_commands/settings_commands.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "app/autostart/autostart.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/staged.hpp"
#include "policy/effective.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::commands::settings {
namespace {

Staged<Saved, SavedReaction>& saved_reactions() {
    static Staged<Saved, SavedReaction> value;
    return value;
}

void audit_weakened(std::string detail) {
    audit_log::writer::emit(
        audit_log::AuditEvent(audit_log::AuditAction::kSettingsWeakened).with_detail(detail));
}

using klv::settings::AiSuggestionsProvider;

constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kRetentionPolicy = "history.retention_days";

std::string change(std::string_view key, std::uint64_t before, std::uint64_t after) {
    return fmt::format("{} {}{}{}", key, before, kArrow, after);
}

std::string switched(std::string_view key, bool now) {
    return now ? fmt::format("{} false{}true", key, kArrow)
               : fmt::format("{} true{}false", key, kArrow);
}

struct Stored {
    std::optional<AppSettings> previous;
    AppSettings settings;
};

std::expected<Stored, DomainError> save_locked(AppState& state, AppSettings settings) {
    auto db = state.db.lock();
    Stored out;
    if (auto loaded = database::load_settings(*db)) out.previous = std::move(*loaded);

    klv::settings::apply_forced(settings, klv::settings::forced_settings());
    if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());

    {
        if (auto cap = policy::retention_cap_days(*db)) {
            if (settings.history_retention_days > *cap ||
                settings.session_recording_retention_days > *cap) {
                return std::unexpected(DomainError::policy(
                    std::string(kRetentionPolicy),
                    fmt::format("Blocked by your organization's policy: History retention is "
                                "limited to {} days. Contact your organization admin.",
                                *cap)));
            }
        }
    }

    bool switch_entry = out.previous ? out.previous->start_at_login != settings.start_at_login
                                     : settings.start_at_login;
    if (switch_entry) {
        // Switched before the store and not switched back when the store fails.
        if (auto done = autostart::set(settings.start_at_login); !done)
            return std::unexpected(DomainError::validation(
                "start_at_login", "could not change start at sign-in: " + done.error()));
    }

    if (auto stored = database::save_settings(*db, settings); !stored)
        return std::unexpected(DomainError::internal(stored.error()));
    out.settings = std::move(settings);
    return out;
}

}  // namespace

std::vector<std::string> weakenings(const AppSettings& b, const AppSettings& a) {
    std::vector<std::string> texts;
    if (a.app_lock_timeout_minutes > b.app_lock_timeout_minutes)
        texts.push_back(change("app_lock_timeout_minutes", b.app_lock_timeout_minutes,
                               a.app_lock_timeout_minutes));
    if (a.history_retention_days < b.history_retention_days)
        texts.push_back(
            change("history_retention_days", b.history_retention_days, a.history_retention_days));
    if (a.session_recording_retention_days < b.session_recording_retention_days)
        texts.push_back(change("session_recording_retention_days",
                               b.session_recording_retention_days,
                               a.session_recording_retention_days));
    if (a.session_recording_max_total_mb < b.session_recording_max_total_mb)
        texts.push_back(change("session_recording_max_total_mb", b.session_recording_max_total_mb,
                               a.session_recording_max_total_mb));
    auto turned_on = [&](bool before, bool after, std::string_view key) {
        if (!before && after) texts.push_back(switched(key, true));
    };
    turned_on(b.desktop_clipboard_enabled, a.desktop_clipboard_enabled,
              "desktop_clipboard_enabled");
    turned_on(b.telemetry_enabled, a.telemetry_enabled, "telemetry_enabled");
    if (b.automatic_update_checks && !a.automatic_update_checks)
        texts.push_back(switched("automatic_update_checks", false));
    turned_on(b.audit_full_command_text, a.audit_full_command_text, "audit_full_command_text");
    turned_on(b.background_health_enabled, a.background_health_enabled,
              "background_health_enabled");
    turned_on(b.ai_suggestions_enabled, a.ai_suggestions_enabled, "ai_suggestions_enabled");
    if (a.ai_suggestions_enabled &&
        b.ai_suggestions_provider == AiSuggestionsProvider::openai_compatible &&
        a.ai_suggestions_provider == AiSuggestionsProvider::anthropic)
        texts.push_back(
            fmt::format("ai_suggestions_provider openai_compatible{}anthropic", kArrow));
    return texts;
}

void add_reaction(Saved stage, std::string name, SavedReaction reaction) {
    saved_reactions().add(stage, std::move(name), std::move(reaction));
}

void run_saved(const AppSettings& settings) {
    saved_reactions().run_each(
        [](std::string_view name, std::string_view what) {
            startup_report::warn(fmt::format("settings saved: {} failed: {}", name, what));
        },
        settings);
}

void clear_reactions() {
    saved_reactions().clear();
}

std::expected<AppSettings, DomainError> settings_get(AppState& state) {
    auto db = state.db.read();
    auto settings = database::load_settings(*db);
    if (!settings) return std::unexpected(DomainError::internal(settings.error()));
    {
        if (auto cap = policy::retention_cap_days(*db)) {
            settings->session_recording_retention_days =
                std::min(settings->session_recording_retention_days, *cap);
            settings->history_retention_days = std::min(settings->history_retention_days, *cap);
        }
    }
    return std::move(*settings);
}

std::expected<AppSettings, DomainError> settings_save(AppState& state, AppSettings settings) {
    // The lock is released when save_locked returns. A policy refusal is audited ("settings_save
    // · policy <key>"); other failures are not.
    auto saved = audit_log::denied_only(
        audit_log::AuditEvent(audit_log::AuditAction::kPolicyDenied).with_detail("settings_save"),
        save_locked(state, std::move(settings)));
    if (!saved) return std::unexpected(saved.error());
    if (saved->previous) {
        auto texts = weakenings(*saved->previous, saved->settings);
        if (!texts.empty()) {
            std::string detail;
            for (const auto& t : texts)
                detail += (detail.empty() ? "" : ", ") + t;
            audit_weakened(std::move(detail));
        }
    }
    run_saved(saved->settings);
    return std::move(saved->settings);
}

void announce_external(const AppSettings& settings) {
    // The caller is not told of a failure; the page reads the settings again on its next start.
    if (auto payload =
            dispatch::page_events::Payload::written(klv::settings::write_settings(settings)))
        (void)dispatch::page_events::emit(kChangedEvent, std::move(*payload));
}

void register_commands(dispatch::CommandTable& table) {
    table.add("settings_get", [](AppState& state) { return settings_get(state); });
    table.add("settings_save",
              [](AppState& state, dispatch::Arg<"settings", AppSettings> settings)
                  -> std::expected<AppSettings, DomainError> {
                  if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
                  return settings_save(state, std::move(*settings));
              });
}

}  // namespace klv::commands::settings
