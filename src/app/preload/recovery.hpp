#pragma once
// The start-up secret recovery: the thread "secret-recovery" reads every stored credential from
// the keyring (registering each with the redactor), ends the redactor's start-up preload gate and
// then scrubs stored credentials out of the free-text columns of the database, where an operator
// may have pasted one. A salted digest of the credential set, kept in app_meta, makes later starts
// skip the scrub until the set changes.
//
// Module klv_preload (src/app/preload/): "secret-recovery" (keyring preload, gate release,
// credential-set marker, scrub of free-text columns) and "secret-preload".

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::recovery {

// app_meta keys of the scrub.
inline constexpr std::string_view kSaltKey = "persisted_secret_scrub_salt";
inline constexpr std::string_view kMarkerKey = "persisted_secret_scrub";
// The marker when no credential could be read. The "4" is the scrub's format number.
inline constexpr std::string_view kNoneMarker = "v4:none";
// Keyring workers beside the recovery thread itself.
inline constexpr std::size_t kMaxWorkers = 8;

// One column the scrub visits.
struct ScrubColumn {
    std::string_view table;
    std::string_view column;
    bool json = false;  // searched string by string inside the JSON document
};

// The free-text columns where a pasted secret is plausible, in scrub order. Identifying and
// structured columns (names, hosts, user names, groups, tags, key paths, statuses, tunnel fields,
// options) are never rewritten: a short password such as "root" would otherwise rewrite every
// user name "root".
std::span<const ScrubColumn> scrub_columns();

// Reads every reference with `reader`; the values found, in completion order. The calling thread
// reads too, beside at most kMaxWorkers workers; absent values and read errors are skipped.
std::vector<std::string> preload_with(const std::vector<std::string>& references,
                                      const vault::platform::SecretReader& reader);

// The text with every known secret masked, or nothing when it holds none.
std::optional<std::string> redacted_text(std::string_view text);
// Masks known secrets in every string value below `value` (object keys stay); true when any
// string changed.
bool redact_json_strings(nlohmann::json& value);

// "v4:" + the hex Argon2id digest of the sorted, de-duplicated values joined by zero bytes, salted
// with `salt`; kNoneMarker for no values.
Result<std::string> credential_marker(std::vector<std::string> values, std::string_view salt);

// The thread's whole work, on the calling thread: preload, release the gate (also when the
// preload fails or throws), then the marker check and the scrub, with their log lines.
void run_secret_recovery(AppState& state, const std::vector<std::string>& references,
                         const vault::platform::SecretReader& reader);

// Starts "secret-recovery" reading through vault::platform::get_secret. When the thread cannot
// be started the gate is released here (the caller logs the warning).
Result<std::thread> spawn_secret_recovery(std::shared_ptr<AppState> state,
                                          std::vector<std::string> references);

}  // namespace klv::recovery
