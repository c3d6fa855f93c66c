#pragma once
// The sign-in commands of the page (license_sign_in_start, license_sign_in_poll,
// license_sign_out, license_device), the clean-up when the service ends the session, the
// publication of the account session, and the background refresh of the signed account document.
//
// Publication: SESSION takes the current account_session(); every publication runs the Published
// reactions (the sync worker's nudge and the tray on a change, the window policy).
//
// Module klv_account_commands (src/account/commands/): the sign-in commands (`license.hpp`).

#include <memory>
#include <optional>
#include <string>

#include "account/sign_in.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::license {

void register_commands(dispatch::CommandTable& table);
// The reactions of sync over the worker's control block, added by the sync install: a nudge when
// the workspace locks or unlocks and when the account session changes, the remembered remote-key
// answer forgotten when the session ends, and the app-lock reset's wipe turning sync off on this
// device (and nudging).
void register_sync_reactions(const std::shared_ptr<sync_worker::Worker>& worker);

// Start-up: the first publication (without reactions), the state the wipe and the refresh
// use, and the thread "account-document-refresh".
void start(const std::shared_ptr<AppState>& state);
// Ends the refresh thread (exit; tests).
void stop();
// Asks the refresh to run at once.
void refresh_now();

std::expected<account::SignInStart, DomainError> sign_in_start(
    AppState& state, const std::optional<std::string>& device_name);
// The name a sign-in without one uses: the stored name of the last sign-in here, else the host
// name (when it is a name and fits), else "Kelvantrim Desktop".
std::string offered_device_name(sqlite::Connection& c);
std::expected<account::DeviceInfo, DomainError> device_info(AppState& state);
std::expected<account::SignInPoll, DomainError> sign_in_poll(AppState& state,
                                                             const std::string& challenge_id);
std::expected<void, DomainError> sign_out(AppState& state);
// The local clean-up of a session the service ended; always "account.session_ended".
DomainError session_ended(SharedDatabase& db);
void end_ai_control_for_sign_out();
// Publishes account_session(); true when the value changed.
bool publish();

namespace testing {
// The clock of the refresh thread (nothing: the system clock); set before start().
void set_clock(clock::Clock* clock);
// How many refreshes have finished.
std::uint64_t refreshes();
}  // namespace testing

}  // namespace klv::commands::license
