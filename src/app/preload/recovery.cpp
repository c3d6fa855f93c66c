#include "app/preload/recovery.hpp"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "store/keyring/keyring.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::recovery {
namespace {

constexpr ScrubColumn kColumns[] = {
    {"servers", "notes"},
    {"command_snippets", "command"},
    {"runbooks", "description"},
    {"runbooks", "content_yaml"},
    {"runbook_runs", "output_json"},
    {"runbook_schedules", "variables"},
    {"audit_log", "target"},
    {"audit_log", "detail"},
    {"multi_host_runs", "command"},
    {"multi_host_runs", "results_json", true},
};

constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kDigestBytes = 32;

// Ends the preload gate when it leaves scope, however the preload stage is left.
class GateRelease {
  public:
    GateRelease() = default;
    ~GateRelease() { release(); }
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;
    void release() {
        if (!released_) redaction::finish_preload();
        released_ = true;
    }

  private:
    bool released_ = false;
};

std::int64_t ms_since_launch() {
    auto at = startup_report::launched_at();
    if (!at) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  startup_report::MonoClock::now() - *at)
                  .count();
    return std::max<std::int64_t>(ms, 0);
}

// Whether the schema of this build has the column: tables of subsystems that are not built yet
// are skipped, not reported.
Result<bool> has_column(database::Connection& c, std::string_view table, std::string_view column) {
    auto st = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!st) return std::unexpected(st.error());
    if (auto ok = st->bind(1, table); !ok) return std::unexpected(ok.error());
    if (auto ok = st->bind(2, column); !ok) return std::unexpected(ok.error());
    return st->step();
}

// One column in one transaction; the number of rows rewritten. Table and column names are fixed
// texts of scrub_columns(), never outside input.
Result<std::size_t> scrub_column(SharedDatabase& db, const ScrubColumn& entry) {
    auto c = db.lock();
    auto present = has_column(*c, entry.table, entry.column);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::size_t{0};

    auto tx = sqlite::Transaction::begin(*c);
    if (!tx) return std::unexpected(tx.error().context("failed to begin persisted-secret scrub"));

    std::vector<std::pair<std::int64_t, std::string>> changed;
    {
        auto select = c->prepare(
            fmt::format("SELECT rowid, {1} FROM {0} WHERE {1} IS NOT NULL AND typeof({1}) = 'text'",
                        entry.table, entry.column));
        if (!select) return std::unexpected(select.error());
        for (;;) {
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const std::int64_t rowid = select->column_int64(0);
            auto value = select->column_optional_text(1);
            if (!value || !utf8::is_valid(*value)) continue;
            if (entry.json) {
                nlohmann::json doc = nlohmann::json::parse(*value, nullptr, false);
                if (!doc.is_discarded()) {
                    if (redact_json_strings(doc)) changed.emplace_back(rowid, doc.dump());
                    continue;
                }
            }
            if (auto masked = redacted_text(*value))
                changed.emplace_back(rowid, std::move(*masked));
        }
    }
    const bool audit = entry.table == "audit_log";
    auto update = c->prepare(fmt::format("UPDATE {} SET {} = ?1{} WHERE rowid = ?2", entry.table,
                                         entry.column, audit ? ", scrubbed = 1" : ""));
    if (!update) return std::unexpected(update.error());
    for (const auto& [rowid, text] : changed) {
        if (auto ok = update->reset(); !ok) return std::unexpected(ok.error());
        if (auto ok = update->bind(1, text); !ok) return std::unexpected(ok.error());
        if (auto ok = update->bind(2, rowid); !ok) return std::unexpected(ok.error());
        if (auto ok = update->run(); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
    return changed.size();
}

// Deletes the terminal-history lines that hold a known secret; their number.
Result<std::size_t> purge_history_secrets(SharedDatabase& db) {
    auto c = db.lock();
    auto present = has_column(*c, "terminal_history", "command");
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::size_t{0};
    auto tx = sqlite::Transaction::begin(*c);
    if (!tx) return std::unexpected(tx.error().context("failed to begin persisted-secret scrub"));
    std::vector<std::int64_t> doomed;
    {
        auto select = c->prepare("SELECT rowid, command FROM terminal_history");
        if (!select) return std::unexpected(select.error());
        for (;;) {
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto command = select->column_optional_text(1);
            if (command && redaction::contains_known_secret(*command))
                doomed.push_back(select->column_int64(0));
        }
    }
    auto del = c->prepare("DELETE FROM terminal_history WHERE rowid = ?1");
    if (!del) return std::unexpected(del.error());
    for (auto rowid : doomed) {
        if (auto ok = del->reset(); !ok) return std::unexpected(ok.error());
        if (auto ok = del->bind(1, rowid); !ok) return std::unexpected(ok.error());
        if (auto ok = del->run(); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
    return doomed.size();
}

Result<std::string> salt_of(SharedDatabase& db) {
    auto c = db.lock();
    auto salt = database::meta_get(*c, kSaltKey);
    if (!salt) return std::unexpected(salt.error());
    if (*salt) return **salt;
    std::string fresh = uuid_v4();
    std::erase(fresh, '-');
    if (auto ok = database::meta_set(*c, kSaltKey, fresh); !ok) return std::unexpected(ok.error());
    return fresh;
}

// Steps after the preload; the scrub count, or nothing when the scrub did not run.
Result<std::optional<std::size_t>> scrub_if_changed(AppState& state,
                                                    const std::vector<std::string>& values) {
    std::string marker(kNoneMarker);
    if (!values.empty()) {
        auto salt = salt_of(state.db);
        if (!salt) return std::unexpected(salt.error());
        auto digest = credential_marker(values, *salt);
        if (!digest) return std::unexpected(digest.error());
        marker = std::move(*digest);
    }
    {
        auto c = state.db.lock();
        auto stored = database::meta_get(*c, kMarkerKey);
        if (!stored) return std::unexpected(stored.error());
        if (*stored && **stored == marker) return std::optional<std::size_t>{};
    }
    std::optional<std::size_t> count;
    if (!values.empty()) {
        count = 0;
        for (const auto& entry : kColumns) {
            auto n = scrub_column(state.db, entry);
            if (!n) return std::unexpected(n.error());
            *count += *n;
        }
        auto purged = purge_history_secrets(state.db);
        if (!purged) return std::unexpected(purged.error());
        *count += *purged;
    }
    auto c = state.db.lock();
    if (auto ok = database::meta_set(*c, kMarkerKey, marker); !ok)
        return std::unexpected(ok.error());
    return count;
}

}  // namespace

std::span<const ScrubColumn> scrub_columns() {
    return kColumns;
}

std::vector<std::string> preload_with(const std::vector<std::string>& references,
                                      const vault::platform::SecretReader& reader) {
    std::vector<std::string> found;
    if (references.empty()) return found;
    std::mutex mutex;
    auto read_one = [&](std::size_t i) {
        Result<std::optional<std::string>> value = std::optional<std::string>{};
        try {
            value = reader(references[i]);
        } catch (const std::exception&) {
            return;  // a failed read is skipped like a keyring error
        }
        if (value && *value) {
            std::lock_guard lock(mutex);
            found.push_back(std::move(**value));
        }
    };
    read_one(0);
    std::atomic<std::size_t> next{1};
    auto drain = [&] {
        for (std::size_t i = next.fetch_add(1); i < references.size(); i = next.fetch_add(1))
            read_one(i);
    };
    // Joined however this scope is left, so that no worker outlives the values it writes to.
    struct Workers {
        std::vector<std::thread> threads;
        ~Workers() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } workers;
    const std::size_t wanted = std::min(references.size() - 1, kMaxWorkers);
    workers.threads.reserve(wanted);
    for (std::size_t w = 0; w < wanted; ++w) {
        auto worker = threads::spawn("secret-recovery-worker", drain);
        if (!worker) break;  // whoever is running takes the remaining references
        workers.threads.push_back(std::move(*worker));
    }
    drain();
    for (auto& t : workers.threads)
        t.join();
    return found;
}

std::optional<std::string> redacted_text(std::string_view text) {
    if (!redaction::contains_known_secret(text)) return std::nullopt;
    redaction::wait_for_preload();
    return redaction::redact_now(text);
}

bool redact_json_strings(nlohmann::json& value) {
    bool changed = false;
    if (value.is_string()) {
        if (auto masked = redacted_text(value.get_ref<const std::string&>())) {
            value = std::move(*masked);
            changed = true;
        }
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value)
            changed = redact_json_strings(child) || changed;
    }
    return changed;
}

Result<std::string> credential_marker(std::vector<std::string> values, std::string_view salt) {
    if (values.empty()) return std::string(kNoneMarker);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::string password;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) password.push_back('\0');
        password += values[i];
    }
    std::array<unsigned char, kDigestBytes> digest{};
    const int rc =
        argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(),
                          password.size(), salt.data(), salt.size(), digest.data(), digest.size());
    std::fill(password.begin(), password.end(), '\0');
    if (rc != ARGON2_OK)
        return std::unexpected(Error(argon2_error_message(rc), "argon2", rc)
                                   .context("failed to digest the credential set"));
    std::string marker = "v4:";
    for (unsigned char b : digest)
        marker += fmt::format("{:02x}", b);
    return marker;
}

void run_secret_recovery(AppState& state, const std::vector<std::string>& references,
                         const vault::platform::SecretReader& reader) {
    GateRelease gate;
    std::vector<std::string> values;
    try {
        values = preload_with(references, reader);
    } catch (const std::exception& e) {
        gate.release();
        startup_report::warn(std::string("credential preload failed: ") + e.what());
        return;
    }
    gate.release();

    Result<std::optional<std::size_t>> scrubbed = std::optional<std::size_t>{};
    try {
        scrubbed = scrub_if_changed(state, values);
    } catch (const std::exception& e) {
        scrubbed = std::unexpected(Error(e.what()));
    }
    if (!scrubbed) {
        startup_report::warn("persisted-secret scrub failed: " + scrubbed.error().display());
        return;
    }
    startup_report::info(fmt::format(
        "credential preload: {} secret(s) registered for redaction (+{} ms since launch)",
        values.size(), ms_since_launch()));
    if (*scrubbed && **scrubbed > 0)
        startup_report::warn(fmt::format(
            "scrubbed {} persisted field(s) that contained a stored credential", **scrubbed));
}

Result<std::thread> spawn_secret_recovery(std::shared_ptr<AppState> state,
                                          std::vector<std::string> references) {
    auto thread = threads::spawn(
        "secret-recovery", [state = std::move(state), references = std::move(references)] {
            run_secret_recovery(*state, references, [](std::string_view reference) {
                return vault::platform::get_secret(reference);
            });
        });
    if (!thread) redaction::finish_preload();
    return thread;
}

}  // namespace klv::recovery
