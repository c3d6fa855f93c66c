#pragma once
// Device sign-in: the service hands out a challenge (a secret device code kept here, a short
// user code and an address the user opens in a browser), and the device polls until the user
// approved it there, when the service hands over the bearer token. Pending challenges live in
// one process-wide table in memory, keyed by an id of this application's own; the device code
// never leaves the backend. The table's lock is held only for in-memory work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/commercial_client.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/staged.hpp"
#include "models/record.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::account {

inline constexpr std::string_view kDefaultDeviceName = "Kelvantrim Desktop";
// The name this device last signed in under, offered and used again at the next sign-in.
inline constexpr std::string_view kDeviceNameKey = "device_name";
inline constexpr std::size_t kDeviceNameLimit = 80;  // Unicode scalar values
inline constexpr std::int64_t kFallbackExpiry = 600;

// The errors of domain "account" that the page sees by their own codes.
inline constexpr std::string_view kAccountDomain = "account";
enum AccountErrorCode : int { kSignInEnded = 1, kErasurePending = 2, kSessionEnded = 3 };
inline constexpr std::string_view kSignInEndedMessage = "Sign-in expired. Start sign-in again.";
inline constexpr std::string_view kSessionEndedMessage =
    "Your Kelvantrim session has ended. Sign in again to continue.";

// SignInRefused: ChallengeEnded and AccountErasing.
Error challenge_ended();
Error account_erasing();
// SessionEnded.
Error session_ended_error();
// "sign_in_ended", "erasure_pending" or "session_ended" for those errors (outermost link).
std::optional<std::string_view> account_error_code(const Error& e);

// The account page named when an erasure is pending: the service site's host and "/account".
std::string account_page();

struct PendingChallenge {
    vault_crypto::SecretString device_code;
    std::optional<vault_crypto::SecretString> access_token;
    std::int64_t expires_at = 0;  // Unix seconds
};

struct StartResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct TokenResponse {
    std::string state;
    std::optional<std::string> access_token;
};

struct SignInStart {
    std::string challenge_id;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

struct SignInPoll {
    std::string state;  // "authorization_pending" or "authorized"
};

// Who this device is to the account service: the name it signs in under (the last one used
// here, else the computer's host name) and the signed-in account's e-mail, when there is one.
struct DeviceInfo {
    std::string device_name;
    std::optional<std::string> email;
};

struct Challenges {
    std::mutex mutex;
    std::map<std::string, PendingChallenge> table;
};
Challenges& CHALLENGES();
std::unique_lock<std::mutex> challenges_lock();

// The published account session, read by background workers.
inline std::atomic<AccountSession> SESSION{AccountSession::SignedOut};

// Up to and including the new table entry; the caller shapes the errors for the page.
Result<SignInStart> sign_in_start(std::string_view device_id, std::string_view device_name);
// The token once the service authorized the challenge; none while it is pending.
Result<std::optional<vault_crypto::SecretString>> sign_in_poll(std::string_view challenge_id);
// Removes an authorized challenge once its token is stored.
void finish_challenge(std::string_view challenge_id);
// Best effort: POST /v1/auth/logout with the token; the answer and any failure are ignored.
void sign_out_remote(std::string_view token);
// A failed token reply: 400 and 410 end the challenge, 409 "account_erasure_pending" says so,
// anything else is the service's error.
Error poll_error(std::uint16_t status, std::string_view body);

namespace testing {
// The clock whose wall time dates the challenges (nothing: the system clock).
void set_clock(clock::Clock* clock);
// Forgets every pending challenge.
void clear_challenges();
}  // namespace testing

}  // namespace klv::account

namespace klv::commands::license::reactions {

// Each publication of the account session, with whether the value changed.
enum class Published { sync_worker, tray, window_policy };
// The end of the session here (sign-out, or the service ended it).
enum class Ending { remote_desktop, ai_control, sync_worker };
// A completed sign-in.
enum class SignedIn { remote_desktop };

void add(Published stage, std::string name, std::function<void(bool changed)> step);
void add(Ending stage, std::string name, std::function<void()> step);
void add(SignedIn stage, std::string name, std::function<void()> step);
void run_published(bool changed);
void run_ending();
void run_signed_in();
void clear();

}  // namespace klv::commands::license::reactions

template <>
struct klv::records::Schema<klv::account::StartResponse> {
    using R = klv::account::StartResponse;
    static constexpr std::string_view name = "StartResponse";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("device_code", &R::device_code, kRequired),
                   field("user_code", &R::user_code, kRequired),
                   field("verification_uri", &R::verification_uri, kRequired),
                   field("verification_uri_complete", &R::verification_uri_complete, kRequired),
                   field("expires_in", &R::expires_in, kRequired),
                   field("interval", &R::interval, kRequired)};
};

template <>
struct klv::records::Schema<klv::account::TokenResponse> {
    using R = klv::account::TokenResponse;
    static constexpr std::string_view name = "TokenResponse";
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("state", &R::state, kRequired), field("access_token", &R::access_token)};
};

template <>
struct klv::records::Schema<klv::account::SignInStart> {
    using R = klv::account::SignInStart;
    static constexpr std::string_view name = "SignInStart";
    static constexpr auto fields =
        std::tuple{field("challenge_id", &R::challenge_id, kRequired),
                   field("user_code", &R::user_code, kRequired),
                   field("verification_uri", &R::verification_uri, kRequired),
                   field("verification_uri_complete", &R::verification_uri_complete, kRequired),
                   field("expires_in", &R::expires_in, kRequired),
                   field("interval", &R::interval, kRequired)};
};

template <>
struct klv::records::Schema<klv::account::DeviceInfo> {
    using R = klv::account::DeviceInfo;
    static constexpr std::string_view name = "DeviceInfo";
    static constexpr auto fields =
        std::tuple{field("device_name", &R::device_name, kRequired), field("email", &R::email)};
};

template <>
struct klv::records::Schema<klv::account::SignInPoll> {
    using R = klv::account::SignInPoll;
    static constexpr std::string_view name = "SignInPoll";
    static constexpr auto fields = std::tuple{field("state", &R::state, kRequired)};
};
