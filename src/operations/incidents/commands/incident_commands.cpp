#include "operations/incidents/commands/incident_commands.hpp"

#include <fmt/format.h>

#include "account/document.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/text.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "operations/diagnostics/collector.hpp"
#include "operations/incidents/events.hpp"
#include "operations/incidents/recent.hpp"
#include "operations/incidents/shared.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::incidents {

namespace {

namespace inc = klv::incidents;
using inc::Incident;
using inc::IncidentDetail;
using Time = time::Clock::time_point;
template <class T>
using Reply = std::expected<T, DomainError>;

constexpr auto kFuture = std::chrono::seconds(300);
constexpr auto kPastYear = std::chrono::seconds(31622400);

std::unexpected<DomainError> refuse(std::string field, std::string_view message) {
    return std::unexpected(DomainError::validation(std::move(field), message));
}

template <class T>
Reply<T> internal(Result<T> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

bool is_status(std::string_view s) {
    return s == "open" || s == "investigating" || s == "mitigated" || s == "resolved";
}

bool allowed(std::string_view from, std::string_view to) {
    if (from == "open") return to == "investigating" || to == "mitigated" || to == "resolved";
    if (from == "investigating") return to == "mitigated" || to == "resolved";
    if (from == "mitigated") return to == "investigating" || to == "resolved";
    if (from == "resolved") return to == "investigating";
    return false;
}

// The frame every command shares: the app lock, the preload (never waited for under the
// database lock), then the body under the database lock.
template <class F>
auto framed(AppState& state, F&& body) -> decltype(body(std::declval<sqlite::Connection&>())) {
    KLV_TRY(require_unlocked(state));
    redaction::wait_for_preload();
    auto db = state.db.lock();
    return body(*db);
}

struct Source {
    std::string source = "manual";
    std::optional<std::string> source_ref;
    std::optional<std::string> first_server;
    Time started;
    std::vector<inc::IncidentEvent> events;
};

Reply<Source> source_of(sqlite::Connection& c, const inc::IncidentInput& input, Time now) {
    Source s;
    s.started = now;
    if (input.alert_id && input.recipe_run_id)
        return refuse("source", "open an incident from an alert or from a diagnosis, not both");
    if (input.alert_id) {
        auto found = internal([&]() -> Result<std::optional<std::pair<std::string, std::string>>> {
            auto stmt =
                KLV_TRY(c.prepare("SELECT server_id, fired_at FROM operator_alerts WHERE id = ?1"));
            KLV_TRY(stmt.bind(1, *input.alert_id));
            if (!KLV_TRY(stmt.step())) return std::nullopt;
            return std::pair{stmt.column_text(0), stmt.column_text(1)};
        }());
        if (!found) return std::unexpected(found.error());
        if (!*found) return refuse("alert_id", "no such alert");
        if (const auto fired = rfc3339::parse((*found)->second)) s.started = *fired;
        s.first_server = (*found)->first;
        s.source = "alert";
        s.source_ref = *input.alert_id;
        return s;
    }
    if (input.recipe_run_id) {
        const auto run = KLV_TRY(inc::recalled_recipe(*input.recipe_run_id));
        if (!run.evidence.empty()) {
            std::int64_t earliest = run.evidence.front().at_ms;
            for (const auto& e : run.evidence)
                earliest = std::min(earliest, e.at_ms);
            s.started = inc::time_of_ms(earliest, now);
        }
        s.events = inc::recipe_events(run, now);
        s.first_server = run.server_id;
        s.source = "recipe";
        s.source_ref = run.recipe;
        return s;
    }
    if (input.started_at && !input.started_at->empty()) {
        const auto given = rfc3339::parse(*input.started_at);
        if (!given || *given > now + kFuture || *given < now - kPastYear)
            return refuse("started_at", "pick a start time in the past year");
        s.started = *given;
    }
    return s;
}

Reply<IncidentDetail> create(sqlite::Connection& c, const inc::IncidentInput& input, Time now) {
    const auto who = author(c);
    auto title = KLV_TRY(inc::validate_title(input.title));
    auto severity = KLV_TRY(inc::validate_severity(input.severity));
    auto owner = KLV_TRY(inc::validate_owner(input.owner, input.owner_user_id));
    auto source = KLV_TRY(source_of(c, input, now));
    std::vector<std::string> candidates;
    if (source.first_server) candidates.push_back(*source.first_server);
    candidates.insert(candidates.end(), input.server_ids.begin(), input.server_ids.end());
    auto servers = KLV_TRY(inc::validate_servers(c, candidates));

    Incident i;
    i.id = uuid_v4();
    i.title = std::move(title);
    i.status = "open";
    i.severity = std::move(severity);
    i.owner = std::move(owner.first);
    i.owner_user_id = std::move(owner.second);
    i.server_ids = std::move(servers);
    i.source = source.source;
    i.source_ref = source.source_ref;
    i.started_at = inc::stamp(source.started);
    i.created_at = i.updated_at = inc::stamp(now);

    auto opened = inc::local_event("status", now, "opened");
    opened.ref_id = "open";
    opened.author = who;
    source.events.push_back(std::move(opened));

    auto tx = KLV_TRY(internal(sqlite::Transaction::begin(c)));
    KLV_TRY(inc::save(c, i));
    KLV_TRY(inc::put_events(c, i.id, source.events));
    KLV_TRY(inc::collect(c, i, now));
    KLV_TRY(internal(tx.commit()));
    return finish(c, i.id, now);
}

Reply<IncidentDetail> update(sqlite::Connection& c, const std::string& id,
                             const inc::IncidentEdit& input, Time now) {
    Incident i = KLV_TRY(inc::get(c, id));
    auto title = KLV_TRY(inc::validate_title(input.title));
    auto severity = KLV_TRY(inc::validate_severity(input.severity));
    auto owner = KLV_TRY(inc::validate_owner(input.owner, input.owner_user_id));
    auto servers = KLV_TRY(inc::validate_servers(c, input.server_ids));
    i.title = std::move(title);
    i.severity = std::move(severity);
    i.owner = std::move(owner.first);
    i.owner_user_id = std::move(owner.second);
    i.server_ids = std::move(servers);
    i.updated_at = inc::stamp(now);
    KLV_TRY(inc::save(c, i));
    return finish(c, id, now);
}

Reply<IncidentDetail> set_status(sqlite::Connection& c, const std::string& id,
                                 const std::string& status, Time now) {
    const auto who = author(c);
    Incident i = KLV_TRY(inc::get(c, id));
    if (!is_status(status)) return refuse("status", "unknown status");
    if (!allowed(i.status, status))
        return refuse("status",
                      fmt::format("an incident cannot go from {} to {}", i.status, status));
    const std::string t = inc::stamp(now);
    if ((status == "mitigated" || status == "resolved") && !i.mitigated_at) i.mitigated_at = t;
    i.resolved_at = status == "resolved" ? std::optional<std::string>(t) : std::nullopt;
    auto moved = inc::local_event("status", now, fmt::format("{} → {}", i.status, status));
    moved.ref_id = status;
    moved.author = who;
    i.status = status;
    i.updated_at = t;

    auto tx = KLV_TRY(internal(sqlite::Transaction::begin(c)));
    KLV_TRY(inc::save(c, i));
    // A status move is always recorded, even past the cap that notes and gathering keep to.
    std::int64_t room = 1;
    KLV_TRY(inc::put_event(c, id, moved, room));
    KLV_TRY(internal(tx.commit()));
    return finish(c, id, now);
}

Reply<IncidentDetail> add_note(sqlite::Connection& c, const std::string& id,
                               const std::string& text, Time now) {
    const auto who = author(c);
    Incident i = KLV_TRY(inc::get(c, id));
    if (utf8::trim(text).empty()) return refuse("text", "write the note first");
    if (audit_log::text::char_count(text) > inc::kNoteLimit)
        return refuse("text", fmt::format("a note holds at most {} characters", inc::kNoteLimit));
    auto note = inc::local_event("note", now, text);
    note.author = who;
    i.updated_at = inc::stamp(now);

    auto tx = KLV_TRY(internal(sqlite::Transaction::begin(c)));
    if (!KLV_TRY(inc::put_events(c, id, {note})))
        return refuse("text",
                      fmt::format("this incident already holds {} events", inc::kEventLimit));
    KLV_TRY(inc::save(c, i));
    KLV_TRY(internal(tx.commit()));
    return finish(c, id, now);
}

Reply<void> remove(sqlite::Connection& c, const std::string& id) {
    const Incident i = KLV_TRY(inc::get(c, id));
    if (i.shared_item_id) return refuse("id", "stop sharing this incident before you delete it");
    return inc::delete_incident(c, id);
}

Reply<IncidentDetail> add_recipe(sqlite::Connection& c, const std::string& id,
                                 const std::string& run_id, Time now) {
    Incident i = KLV_TRY(inc::get(c, id));
    const auto run = KLV_TRY(inc::recalled_recipe(run_id));
    if (std::find(i.server_ids.begin(), i.server_ids.end(), run.server_id) == i.server_ids.end()) {
        auto servers = i.server_ids;
        servers.push_back(run.server_id);
        i.server_ids = KLV_TRY(inc::validate_servers(c, servers));
    }
    i.updated_at = inc::stamp(now);
    auto tx = KLV_TRY(internal(sqlite::Transaction::begin(c)));
    KLV_TRY(inc::put_events(c, id, inc::recipe_events(run, now)));
    KLV_TRY(inc::save(c, i));
    KLV_TRY(internal(tx.commit()));
    return finish(c, id, now);
}

Reply<std::vector<inc::SharedIncident>> shared_list(sqlite::Connection& c) {
    auto items = KLV_TRY(inc::shared_items(c));
    for (auto& item : items)
        item.events.clear();
    return items;
}

Reply<inc::SharedIncidentDetail> shared_get(sqlite::Connection& c, const std::string& item_id) {
    auto items = KLV_TRY(inc::shared_items(c));
    for (auto& item : items) {
        if (item.item_id != item_id) continue;
        auto events = std::move(item.events);
        item.events.clear();
        return inc::SharedIncidentDetail{std::move(item), inc::timeline(events)};
    }
    return refuse("item_id", "that incident is not shared with you");
}

}  // namespace

std::optional<std::string> author(sqlite::Connection& c) {
    return account::account_email(c);
}

Reply<IncidentDetail> finish(sqlite::Connection& c, std::string_view incident_id, Time now) {
    auto detail = KLV_TRY(inc::detail(c, incident_id, now));
    if (auto refreshed = inc::republish(c, detail.incident); !refreshed)
        startup_report::warn(fmt::format("incidents: could not update the shared copy: {}",
                                         refreshed.error().display()));
    return detail;
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    clock::Clock* k = &clock;
    table.add(
        "incident_create", [k](AppState& state, dispatch::Arg<"input", inc::IncidentInput> input) {
            return framed(state,
                          [&](sqlite::Connection& c) { return create(c, *input, k->wall_now()); });
        });
    table.add("incident_update", [k](AppState& state, dispatch::Arg<"id", std::string> id,
                                     dispatch::Arg<"input", inc::IncidentEdit> input) {
        return framed(state,
                      [&](sqlite::Connection& c) { return update(c, *id, *input, k->wall_now()); });
    });
    table.add("incident_set_status", [k](AppState& state, dispatch::Arg<"id", std::string> id,
                                         dispatch::Arg<"status", std::string> status) {
        return framed(state, [&](sqlite::Connection& c) {
            return set_status(c, *id, *status, k->wall_now());
        });
    });
    table.add("incident_add_note", [k](AppState& state, dispatch::Arg<"id", std::string> id,
                                       dispatch::Arg<"text", std::string> text) {
        return framed(
            state, [&](sqlite::Connection& c) { return add_note(c, *id, *text, k->wall_now()); });
    });
    table.add("incident_delete", [](AppState& state, dispatch::Arg<"id", std::string> id) {
        return framed(state, [&](sqlite::Connection& c) { return remove(c, *id); });
    });
    table.add("incident_get", [k](AppState& state, dispatch::Arg<"id", std::string> id) {
        return framed(state, [&](sqlite::Connection& c) { return finish(c, *id, k->wall_now()); });
    });
    table.add("incidents_list", [](AppState& state) {
        return framed(state, [](sqlite::Connection& c) { return inc::list(c); });
    });
    table.add("incident_add_recipe", [k](AppState& state, dispatch::Arg<"id", std::string> id,
                                         dispatch::Arg<"recipe_run_id", std::string> run_id) {
        return framed(state, [&](sqlite::Connection& c) {
            return add_recipe(c, *id, *run_id, k->wall_now());
        });
    });
    table.add("incidents_shared_list", [](AppState& state) {
        return framed(state, [](sqlite::Connection& c) { return shared_list(c); });
    });
    table.add(
        "incident_shared_get", [](AppState& state, dispatch::Arg<"item_id", std::string> item_id) {
            return framed(state, [&](sqlite::Connection& c) { return shared_get(c, *item_id); });
        });
    table.add_blocking(
        "cross_host_collect",
        [k](AppState& state, dispatch::Arg<"run_id", std::string> run_id,
            dispatch::Arg<"server_ids", std::vector<std::string>> server_ids,
            dispatch::Arg<"from", std::string> from, dispatch::Arg<"to", std::string> to) {
            return cross_host_collect(state, *k, *run_id, *server_ids, *from, *to);
        });
}

void register_reactions() {
    diagnostic_recipes::finished().add(
        diagnostic_recipes::FinishedStage::incidents, "incidents",
        [](const diagnostic_recipes::FinishedRun& run) {
            inc::remember_recipe({run.run_id, run.server_id, run.target, run.causes, run.evidence,
                                  run.recipe, run.outcome});
        });
}

}  // namespace klv::commands::incidents
