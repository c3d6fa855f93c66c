#include "store/settings/settings_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup_report/startup_report.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/sqlite.hpp"

namespace klv::settings {
namespace {

std::mutex g_seams_mutex;
ForcedSettingsSource g_forced_source;     // guarded by g_seams_mutex
FullCommandTextSink g_full_command_sink;  // guarded by g_seams_mutex
std::atomic<bool> g_full_command_text{false};

// The hash of the stored text last warned about (lowest bit set, so 0 means "none yet").
std::atomic<std::uint64_t> LAST_REPORTED{0};

std::uint64_t text_hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h | 1;
}

bool usable(const Result<AppSettings>& read) {
    return read && !first_problem(*read);
}

// A problem quotes the stored value it could not read ("unknown variant `...`", "invalid type:
// string \"...\""), and a damaged row may hold megabytes there. Each quoted text is cut to 200
// characters and the whole problem to 2000, both marked with "…", so that the warning stays a
// line of the log and of standard error.
constexpr std::size_t kQuotedChars = 200;
constexpr std::size_t kProblemChars = 2000;

// The first `limit` characters of `text`, with "…" when something was cut.
std::string cut_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) {
        if (chars == limit) return std::string(text.substr(0, i)) + "\u2026";
        i += std::max<std::size_t>(1, utf8::sequence_length(text, i));
    }
    return std::string(text);
}

std::string cut_quoted_values(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char open = text[i];
        if (open != '`' && open != '"') {
            out += open;
            ++i;
            continue;
        }
        // A backtick quote ends at the next backtick; a double-quoted text has its quotes and
        // backslashes escaped.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != open)
            end += open == '"' && text[end] == '\\' ? 2 : 1;
        end = std::min(end, text.size());
        out += open;
        out += cut_chars(text.substr(i + 1, end - i - 1), kQuotedChars);
        if (end < text.size()) out += open;
        i = end + 1;
    }
    return cut_chars(out, kProblemChars);
}

}  // namespace

ForcedSettings forced_from_policy(std::optional<bool> telemetry_enabled,
                                  std::optional<bool> automatic_update_checks,
                                  const std::optional<std::string>& update_channel) {
    ForcedSettings forced{telemetry_enabled, automatic_update_checks, std::nullopt};
    if (update_channel)
        forced.update_channel = records::enum_from_spelling<UpdateChannel>(*update_channel);
    return forced;
}

void set_forced_settings_source(ForcedSettingsSource source) {
    std::lock_guard lock(g_seams_mutex);
    g_forced_source = std::move(source);
}

ForcedSettings forced_settings() {
    ForcedSettingsSource source;
    {
        std::lock_guard lock(g_seams_mutex);
        source = g_forced_source;
    }
    return source ? source() : ForcedSettings{};
}

void apply_forced(AppSettings& settings, const ForcedSettings& forced) {
    if (forced.update_channel) settings.update_channel = *forced.update_channel;
    if (forced.automatic_update_checks)
        settings.automatic_update_checks = *forced.automatic_update_checks;
    if (forced.telemetry_enabled) settings.telemetry_enabled = *forced.telemetry_enabled;
}

void set_full_command_text_sink(FullCommandTextSink sink) {
    std::lock_guard lock(g_seams_mutex);
    g_full_command_sink = std::move(sink);
}

bool full_command_text() {
    return g_full_command_text.load();
}

void publish_full_command_text(bool value) {
    g_full_command_text.store(value);
    FullCommandTextSink sink;
    {
        std::lock_guard lock(g_seams_mutex);
        sink = g_full_command_sink;
    }
    if (sink) sink(value);
}

Result<AppSettings> parse_stored_settings(std::uint32_t marker, std::string_view text) {
    auto read = read_settings(text);
    if (!read)
        return std::unexpected(read.error().context("failed to deserialize application settings"));
    if (marker != read->schema_version)
        return fail("settings schema version mismatch between database marker and JSON payload");
    if (marker != kSchemaVersion)
        return fail(fmt::format("unsupported settings schema version {}; supported version is {}",
                                marker, kSchemaVersion));
    if (auto problem = first_problem(*read))
        return fail("invalid persisted setting: " + problem->message);
    return read;
}

Repaired sanitize_settings(std::string_view stored) {
    Repaired out;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(stored);
    } catch (const nlohmann::json::exception&) {
        out.reset_keys = {"<document>"};
        return out;
    }
    if (!document.is_object()) {
        out.reset_keys = {"<document>"};
        return out;
    }

    // The object's members come in ascending byte order of their names; of a name given twice
    // the parser keeps the last value.
    std::vector<std::pair<std::string, nlohmann::json>> pending;
    // A member nested deeper than the record layer reads is unusable as it stands; it is reset
    // before anything copies it, because copying a value recurses once per level and a damaged
    // row can nest thousands of levels.
    std::vector<std::string> too_deep;
    for (auto& [key, value] : document.items()) {
        if (key == "schema_version") continue;  // the candidate keeps version 1
        if (records::nested_deeper_than(value, records::kMaxDepth - 1))
            too_deep.push_back(key);
        else
            pending.emplace_back(key, std::move(value));
    }

    nlohmann::json candidate = records::to_value(AppSettings{});
    bool merged = true;
    while (!pending.empty() && merged) {
        merged = false;
        std::vector<std::pair<std::string, nlohmann::json>> still;
        for (auto& entry : pending) {
            nlohmann::json trial = candidate;
            trial[entry.first] = entry.second;
            if (usable(read_settings_value(trial))) {
                candidate = std::move(trial);
                merged = true;
            } else {
                still.push_back(std::move(entry));
            }
        }
        pending = std::move(still);
    }

    auto final_read = read_settings_value(candidate);
    if (usable(final_read)) out.settings = std::move(*final_read);
    std::vector<std::string> unusable;
    for (auto& entry : pending)
        unusable.push_back(std::move(entry.first));
    // Both lists are in the document's key order; so is their merge.
    std::merge(std::make_move_iterator(unusable.begin()), std::make_move_iterator(unusable.end()),
               std::make_move_iterator(too_deep.begin()), std::make_move_iterator(too_deep.end()),
               std::back_inserter(out.reset_keys));
    return out;
}

std::string fallback_warning(const Error& problem, const std::vector<std::string>& reset_keys) {
    std::string keys = reset_keys.empty() ? "none" : fmt::format("{}", fmt::join(reset_keys, ", "));
    return "stored settings are unusable (" + cut_quoted_values(problem.display()) +
           "); using defaults merged with the valid stored fields (reset to default: " + keys + ")";
}

void warn_settings_fallback_once(std::string_view stored, const Error& problem,
                                 const std::vector<std::string>& reset_keys) {
    std::uint64_t hash = text_hash(stored);
    if (LAST_REPORTED.exchange(hash) == hash) return;
    startup_report::warn(fallback_warning(problem, reset_keys));
}

void testing::reset_fallback_warning() {
    LAST_REPORTED.store(0);
}

}  // namespace klv::settings

namespace klv::settings::telemetry_opt_out {

namespace {
struct Watch {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::vector<std::weak_ptr<std::atomic<bool>>> flags;
};
Watch& watched() {
    static auto* w = new Watch;  // never destroyed: a sender thread may outlive static teardown
    return *w;
}
}  // namespace

std::uint64_t generation() {
    std::lock_guard lock(watched().mutex);
    return watched().generation;
}

void watch(const Flag& flag) {
    std::lock_guard lock(watched().mutex);
    auto& flags = watched().flags;
    std::erase_if(flags, [](const auto& f) { return f.expired(); });
    flags.push_back(flag);
}

void raise() {
    std::lock_guard lock(watched().mutex);
    ++watched().generation;
    for (auto& f : watched().flags)
        if (auto flag = f.lock()) flag->store(true);
    watched().flags.clear();
}

}  // namespace klv::settings::telemetry_opt_out

namespace klv::database {
namespace {

struct StoredRow {
    std::uint32_t marker;
    std::string value_json;
};

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real number";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "null";
    }
}

// The row, nothing when there is none, or the database error. The columns are read with their
// storage classes checked, so that a damaged row is a database error rather than a guess.
Result<std::optional<StoredRow>> read_row(Connection& connection) {
    auto stmt = connection.prepare(
        "SELECT schema_version, value_json FROM app_settings WHERE singleton_id = 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto found = stmt->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<StoredRow>{};

    const std::string outer = "could not read the stored settings";
    int marker_type = stmt->column_type(0);
    if (marker_type != SQLITE_INTEGER)
        return std::unexpected(
            Error(fmt::format("column schema_version holds {}, not an unsigned 32-bit integer",
                              storage_class_name(marker_type)))
                .context(outer));
    std::int64_t marker = stmt->column_int64(0);
    if (marker < 0 || marker > static_cast<std::int64_t>(UINT32_MAX))
        return std::unexpected(
            Error(fmt::format("column schema_version holds {}, outside the range of an unsigned "
                              "32-bit integer",
                              marker))
                .context(outer));
    int json_type = stmt->column_type(1);
    if (json_type != SQLITE_TEXT)
        return std::unexpected(Error(fmt::format("column value_json holds {}, not text",
                                                 storage_class_name(json_type)))
                                   .context(outer));
    std::string value = stmt->column_text(1);
    if (!klv::utf8::is_valid(value))
        return std::unexpected(Error("column value_json is not valid UTF-8 text").context(outer));
    return std::optional<StoredRow>(
        StoredRow{static_cast<std::uint32_t>(marker), std::move(value)});
}

}  // namespace

Result<AppSettings> load_settings(Connection& connection) {
    auto row = read_row(connection);
    if (!row) return std::unexpected(std::move(row.error()));

    AppSettings result;
    if (*row) {
        auto parsed = settings::parse_stored_settings((*row)->marker, (*row)->value_json);
        if (parsed) {
            result = std::move(*parsed);
        } else {
            auto repaired = settings::sanitize_settings((*row)->value_json);
            settings::warn_settings_fallback_once((*row)->value_json, parsed.error(),
                                                  repaired.reset_keys);
            result = std::move(repaired.settings);
        }
    }
    settings::apply_forced(result, settings::forced_settings());
    settings::publish_full_command_text(result.audit_full_command_text);
    return result;
}

Status save_settings(Connection& connection, const AppSettings& settings) {
    if (auto problem = settings::first_problem(settings))
        return fail("invalid setting: " + problem->message);
    std::string json = settings::write_settings(settings);

    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(std::move(tx.error()));

    auto upsert = connection.prepare(
        "INSERT INTO app_settings (singleton_id, schema_version, value_json, updated_at) "
        "VALUES (1, ?1, ?2, ?3) "
        "ON CONFLICT(singleton_id) DO UPDATE SET schema_version = excluded.schema_version, "
        "value_json = excluded.value_json, updated_at = excluded.updated_at");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    if (auto st = upsert->bind(1, static_cast<std::int64_t>(settings.schema_version)); !st)
        return st;
    if (auto st = upsert->bind(2, json); !st) return st;
    if (auto st = upsert->bind(3, time::store_now()); !st) return st;
    if (auto st = upsert->run(); !st) return st;

    if (!settings.telemetry_enabled) {
        if (auto st = connection.exec("DELETE FROM telemetry_queue"); !st) return st;
        auto del = connection.prepare("DELETE FROM app_meta WHERE key = ?1");
        if (!del) return std::unexpected(std::move(del.error()));
        if (auto st = del->bind(1, "telemetry.install_id"); !st) return st;
        if (auto st = del->run(); !st) return st;
    }

    if (auto st = tx->commit(); !st) return st;
    if (!settings.telemetry_enabled) settings::telemetry_opt_out::raise();
    settings::publish_full_command_text(settings.audit_full_command_text);
    return {};
}

}  // namespace klv::database
