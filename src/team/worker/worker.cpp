#include "team/worker/worker.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "account/document.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "policy/effective.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/pass/cycle.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "team/access/keygen.hpp"
#include "team/access/runner.hpp"
#include "team/presence/publish.hpp"

namespace klv::team_worker {

namespace {

void set_team_error(sync_worker::Worker& w, std::string text) {
    std::lock_guard lock(w.status_mutex);
    if (text.empty())
        w.status.team_error.reset();
    else
        w.status.team_error = std::move(text);
}

std::mutex& skip_mutex() {
    static std::mutex m;
    return m;
}
std::string& last_skip() {
    static std::string text;
    return text;
}

// A key that does not load is logged once per text: the worker retries every minute.
void skipped(sync_worker::Worker& worker, std::string text) {
    {
        std::lock_guard lock(skip_mutex());
        if (last_skip() != text) startup_report::warn("team access skipped: " + text);
        last_skip() = text;
    }
    set_team_error(worker, std::move(text));
}

}  // namespace

child_cancel::Flag stop_flag() {
    static const child_cancel::Flag flag = child_cancel::make_flag();
    return flag;
}

std::optional<team_sync::TeamSession> org_session(AppState& state, sync_worker::Worker& worker,
                                                  const sync_engine::Session& session) {
    std::optional<sync_store::Binding> binding;
    {
        auto db = state.db.lock();
        auto sync = sync_store::state(*db);
        if (!sync) return std::nullopt;
        binding = sync->binding();
    }
    if (!binding || binding->user_id != session.user_id) return std::nullopt;
    const sync_secrets::OsSecrets secrets;
    auto pair = sync_engine::load_account(secrets, binding->public_key);
    if (!pair) {
        skipped(worker, pair.error().text());
        return std::nullopt;
    }
    // The worker's stop (quitting joins the worker before anything is cancelled) ends the pass
    // between its requests.
    return team_sync::TeamSession{session.user_id, std::move(*pair), session.client, state.db,
                                  [] { return sync_worker::stopping(); }};
}

Reaction react(const team_sync::TeamResult<team_access::TeamPassSummary>& result) {
    Reaction out;
    if (!result) {
        out.team_error = result.error().text();
        return out;
    }
    const auto& s = *result;
    if (!s.errors.empty()) out.team_error = s.errors.front();
    out.stop_tunnels = s.stopped_tunnels;
    out.access_changed = s.access_changed || s.pulled > 0 || s.pushed > 0 || !s.work.empty() ||
                         !s.key_alerts.empty();
    out.refresh_licence = s.access_changed || !s.work.empty();
    return out;
}

void run_team_access(AppState& state, sync_worker::Worker& worker,
                     const sync_engine::Session& session) {
    auto team = org_session(state, worker, session);
    if (!team) return;
    auto result = team_access::team_pass(*team, sync_worker::keys_dir(), team_access::SshKeygen{},
                                         team_access::SshRunner::unattended(stop_flag()));
    if (!result) startup_report::warn("team access sync failed: " + result.error().text());
    auto reaction = react(result);
    // A pass that ran replaces what an earlier key failure said.
    {
        std::lock_guard lock(skip_mutex());
        last_skip().clear();
    }
    set_team_error(worker, reaction.team_error);
    if (!reaction.stop_tunnels.empty()) {
        auto runtime = commands::servers::server_runtime();
        if (runtime.stop_tunnels) runtime.stop_tunnels(reaction.stop_tunnels);
    }
    if (reaction.refresh_licence) commands::license::refresh_now();
    if (reaction.access_changed) (void)dispatch::page_events::emit("team-access-changed");
}

bool presence_share(sqlite::Connection& c) {
    static std::mutex mutex;
    static bool warned = false;
    const bool may_hide = policy::policy_allows(c, "presence.opt_out");
    auto settings = database::load_settings(c);
    std::lock_guard lock(mutex);
    if (!settings) {
        // Shared anyway where the organisation does not let members hide: nothing to say then.
        if (!may_hide) return true;
        if (!warned)
            startup_report::warn(
                "presence: the settings could not be read; not sharing this device's tabs");
        warned = true;
        return false;
    }
    warned = false;
    return settings->presence_sharing_enabled || !may_hide;
}

void run_presence(AppState& state, sync_worker::Worker& worker,
                  const sync_engine::Session& session) {
    bool share = false;
    {
        auto db = state.db.lock();
        share = presence_share(*db);
    }
    const auto now = worker.clock().wall_now();
    const presence::Verifier verify =
        [&state](std::string_view envelope) -> Result<presence::Verified> {
        auto db = state.db.lock();
        auto checked = account::verified_presence_payload(*db, envelope);
        if (!checked) return std::unexpected(std::move(checked.error()));
        return presence::Verified{std::move(checked->payload), std::move(checked->device_id)};
    };
    if (presence::publish(session.client, state.db, session.user_id, share, now, verify))
        (void)dispatch::page_events::emit("team-presence-changed");
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        sync_worker::after_pass().add(
            sync_worker::AfterPass::team_access, "team_access",
            [](AppState& state, sync_worker::Worker& worker, const sync_engine::Session& session,
               const sync_engine::SyncReport&) { run_team_access(state, worker, session); });
        sync_worker::after_pass().add(
            sync_worker::AfterPass::presence, "presence",
            [](AppState& state, sync_worker::Worker& worker, const sync_engine::Session& session,
               const sync_engine::SyncReport&) { run_presence(state, worker, session); });
    });
}

}  // namespace klv::team_worker
