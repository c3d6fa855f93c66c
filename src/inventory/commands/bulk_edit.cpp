// The bulk edit of saved servers.
#include "inventory/commands/bulk_edit.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/writer.hpp"
#include "base/try.hpp"
#include "inventory/commands/identity_resolve.hpp"
#include "inventory/commands/server_edit.hpp"
#include "inventory/commands/server_save.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/host_identity/target.hpp"
#include "inventory/route.hpp"
#include "models/text_rules.hpp"
#include "policy/effective.hpp"
#include "store/keyring/keyring.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/servers.hpp"
#include "store/sqlite.hpp"
#include "sync/engine/signals.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/worker.hpp"
#include "team/store/team_store.hpp"
#include "tunnels/proxy_passwords.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::servers::bulk_edit {
namespace {

constexpr std::string_view kCopyWaitingMessage =
    "A conflict copy of this server still needs its current password, and the OS keyring could "
    "not copy it. Try again once the keyring is available.";
constexpr std::string_view kCopiedPasswordMessage =
    "a password must not be copied into profile metadata";

std::string trimmed(std::string_view text) {
    return std::string(models::text::trim(text));
}

std::vector<std::string> trimmed_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& tag : tags)
        if (auto t = trimmed(tag); !t.empty()) out.push_back(std::move(t));
    return out;
}

std::string lowered(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

void keep_own(klv::identities::ServerLinks& links, std::string_view name) {
    if (std::find(links.overrides.begin(), links.overrides.end(), name) == links.overrides.end())
        links.overrides.emplace_back(name);
}

void wipe(std::optional<std::string>& secret) {
    if (secret) vault_crypto::wipe(secret->data(), secret->size());
}

template <class T>
std::expected<T, DomainError> internal_of(klv::Result<T> result) {
    if (!result) return std::unexpected(DomainError::internal(result.error()));
    return std::move(*result);
}

// A failure of the database itself is internal; any other is the route's own fault.
DomainError route_error(const Error& error) {
    if (error.find("sqlite")) return DomainError::internal(error);
    return DomainError::validation("route", error.display());
}

struct Loaded {
    models::Server server;
    klv::identities::ServerLinks links;
    std::optional<std::string> borrowed;
};

std::expected<Loaded, DomainError> load(SharedDatabase& db, const std::string& id) {
    auto c = db.lock();
    auto server = KLV_TRY(internal_of(database::load_profile(*c, id)));
    if (!server)
        return std::unexpected(DomainError::validation(
            "server_ids", "a selected server no longer exists; reload the list"));
    auto links = KLV_TRY(internal_of(klv::identities::links(*c, id)));
    auto borrowed = KLV_TRY(internal_of(sync_local::borrowed_entry(*c, id)));
    return Loaded{std::move(*server), std::move(links), std::move(borrowed)};
}

// Resolution and the checks of one planned server; its errors are named by the caller.
std::expected<void, DomainError> complete(SharedDatabase& db,
                                          const sync_secrets::OsSecrets& secrets,
                                          identities::SecretCache& cache, Plan& plan) {
    plan.links = KLV_TRY(identities::resolve(db, secrets, plan.input, plan.links, false, &cache));
    KLV_TRY(check_ssh_options(plan.input.ssh_options));
    if (auto valid = database::validate_server_input(plan.input); !valid)
        return std::unexpected(DomainError::validation("server", valid.error().message()));
    if (auto problem = host_identity::validate_target(plan.input.host, plan.input.port))
        return std::unexpected(DomainError::validation("host", *problem));
    const std::string text = persistent_server_text(plan.input);
    const auto& secret = plan.input.secret;
    if (secret && !secret->empty() && text.find(*secret) != std::string::npos)
        return std::unexpected(DomainError::validation("server", kCopiedPasswordMessage));
    KLV_TRY(reject_known_secret("server", text));
    return {};
}

PasswordStep password_step(const Plan& plan, std::string_view stored_auth) {
    if (plan.input.auth_type == "key")
        return stored_auth == "key" ? PasswordStep::keep : PasswordStep::clear;
    const auto& secret = plan.input.secret;
    return secret && !secret->empty() ? PasswordStep::store : PasswordStep::keep;
}

std::expected<void, DomainError> write_one(database::Connection& c, const Plan& plan,
                                           const std::optional<std::vector<std::string>>& route,
                                           const policy::EffectivePolicy& policy,
                                           bool& legacy_changed) {
    const std::string& id = *plan.input.id;
    KLV_TRY(require_server_edit(c, id, plan.input.environment, policy));
    std::optional<std::string> reference;
    if (plan.password == PasswordStep::store) reference = models::server_secret_ref(id);
    const bool store = plan.password == PasswordStep::store;
    const bool clear = plan.password == PasswordStep::clear;
    KLV_TRY(internal_of(
        database::write_server_profile(c, plan.input, reference, store, clear, plan.links)));
    if (route) {
        auto hops = route::check(c, id, *route);
        if (!hops) return std::unexpected(route_error(hops.error()));
        for (const auto& hop : *hops)
            KLV_TRY(policy.require_server(hop.server, {}));
        if (KLV_TRY(internal_of(route::store(c, id, *route, true)))) legacy_changed = true;
    }
    return {};
}

// The keyring writes of the plans that take a new password, before the transaction.
std::expected<void, DomainError> store_passwords(SharedDatabase& db, const std::vector<Plan>& plans,
                                                 RestoreList& restore_list) {
    for (const auto& plan : plans) {
        if (plan.password != PasswordStep::store) continue;
        const std::string& id = *plan.input.id;
        auto stored = [&]() -> std::expected<void, DomainError> {
            auto waiting = KLV_TRY(internal_of(sync_local::hand_over_password(db, id)));
            if (!waiting.empty())
                return std::unexpected(DomainError::validation("secret", kCopyWaitingMessage));
            const std::string own = models::server_secret_ref(id);
            auto previous = KLV_TRY(internal_of(vault::platform::get_secret(own)));
            if (auto written = vault::platform::set_secret(own, *plan.input.secret); !written) {
                wipe(previous);
                return std::unexpected(DomainError::internal(written.error()));
            }
            restore_list.add(own, std::move(previous));
            return {};
        }();
        if (!stored) return std::unexpected(naming(plan.input.name, stored.error()));
    }
    return {};
}

// After the commit: passwords no longer used go, borrowed entries are released, unused proxy
// passwords go, and each server is marked for sync (the caller nudges the worker).
void after_commit(SharedDatabase& db, const std::vector<Plan>& plans) {
    for (const auto& plan : plans) {
        const std::string& id = *plan.input.id;
        if (plan.password == PasswordStep::clear) {
            auto waiting = sync_local::hand_over_password(db, id);
            if (waiting && waiting->empty()) {
                const std::string own = models::server_secret_ref(id);
                auto existing = vault::platform::get_secret(own);
                if (!existing || *existing) forget_own_password(id, own);
                if (existing) wipe(*existing);
            }
        }
        if (plan.password != PasswordStep::keep && plan.borrowed) release(db, *plan.borrowed);
        proxy_tunnel::forget_if_unused(db, plan.previous_proxy);
        auto c = db.lock();
        (void)sync_worker::mark_change(*c, sync_worker::ItemKind::Server, id);
    }
}

struct Outcome {
    std::size_t updated = 0;
    std::size_t managed = 0;
};

std::expected<Outcome, DomainError> run_steps(SharedDatabase& db, sync_worker::Worker* worker,
                                              const std::vector<std::string>& server_ids,
                                              const BulkEdit& edit) {
    if (edit.group_name && !edit.group_name->empty())
        if (auto problem = group_defaults::validate_path(*edit.group_name))
            return std::unexpected(DomainError::validation("group_name", *problem));
    if (edit.username && edit.identity_id && !edit.identity_id->empty())
        return std::unexpected(DomainError::validation(
            "username",
            "choose a username or an identity, not both: the identity sets the username"));
    if (edit.fields().empty())
        return std::unexpected(DomainError::validation("edit", "choose at least one change"));

    std::vector<std::string> distinct;
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& id : server_ids)
            if (seen.insert(id).second) distinct.push_back(id);
    }
    if (distinct.empty() || distinct.size() > kMaxServers)
        return std::unexpected(DomainError::validation(
            "server_ids", fmt::format("a bulk edit changes 1 to {} servers", kMaxServers)));

    Outcome outcome;
    std::vector<std::string> editable;
    {
        auto c = db.lock();
        for (auto& id : distinct) {
            auto managed = team_store::managed_by(*c, id);
            if (!managed) return std::unexpected(DomainError::internal(managed.error()));
            if (*managed)
                ++outcome.managed;
            else
                editable.push_back(std::move(id));
        }
    }

    const sync_secrets::OsSecrets secrets;
    auto plans = KLV_TRY(apply(db, secrets, edit, editable));
    RestoreList restore_list;
    if (auto stored = store_passwords(db, plans, restore_list); !stored) {
        restore(restore_list);
        return std::unexpected(stored.error());
    }
    std::expected<bool, DomainError> written;
    {
        auto c = db.lock();
        written = write_all(*c, plans, edit.route);
    }
    if (!written) {
        restore(restore_list);
        return std::unexpected(written.error());
    }
    after_commit(db, plans);
    if (!plans.empty() || *written) sync_worker::nudge(worker);
    outcome.updated = plans.size();
    for (auto& plan : plans)
        wipe(plan.input.secret);
    return outcome;
}

}  // namespace

BulkEdit BulkEdit::normalized() const {
    BulkEdit out = *this;
    out.add_tags = trimmed_tags(add_tags);
    out.remove_tags = trimmed_tags(remove_tags);
    if (group_name) out.group_name = group_defaults::normalize_path(*group_name);
    if (environment) out.environment = trimmed(*environment);
    if (username) out.username = trimmed(*username);
    if (identity_id) out.identity_id = trimmed(*identity_id);
    return out;
}

std::vector<std::string> BulkEdit::fields() const {
    std::vector<std::string> out;
    if (!add_tags.empty()) out.emplace_back("tags added");
    if (!remove_tags.empty()) out.emplace_back("tags removed");
    if (group_name) out.emplace_back("folder");
    if (environment) out.emplace_back("environment");
    if (port) out.emplace_back("SSH port");
    if (username) out.emplace_back("username");
    if (identity_id) out.emplace_back("identity");
    if (route) out.emplace_back("bastion route");
    if (ssh_options.any()) out.emplace_back("SSH options");
    return out;
}

std::string BulkEdit::describe() const {
    std::string out;
    for (const auto& label : fields()) {
        if (!out.empty()) out += ", ";
        out += label;
    }
    if (ssh_options.legacy_algorithms.value_or(false)) out += "; legacy SSH algorithms allowed";
    return out;
}

void BulkEdit::apply_to(models::ServerInput& input, klv::identities::ServerLinks& links) const {
    if (!remove_tags.empty() || !add_tags.empty()) {
        std::unordered_set<std::string> removed;
        for (const auto& tag : remove_tags)
            removed.insert(lowered(tag));
        std::vector<std::string> tags;
        std::unordered_set<std::string> present;
        for (auto& tag : input.tags) {
            auto key = lowered(tag);
            if (removed.contains(key)) continue;
            present.insert(std::move(key));
            tags.push_back(std::move(tag));
        }
        for (const auto& tag : add_tags)
            if (present.insert(lowered(tag)).second) tags.push_back(tag);
        input.tags = std::move(tags);
    }
    if (group_name) input.group_name = group_name->empty() ? std::nullopt : group_name;
    if (environment) {
        input.environment = *environment;
        keep_own(links, "environment");
    }
    if (port) {
        input.port = *port;
        keep_own(links, "port");
    }
    if (username) {
        input.username = *username;
        links.identity_id.reset();
        keep_own(links, "username");
        keep_own(links, "identity");
    }
    if (identity_id) {
        links.identity_id = identity_id->empty() ? std::nullopt : identity_id;
        keep_own(links, "identity");
    }
    if (ssh_options.any()) {
        models::SshOptions options = input.ssh_options.value_or(models::SshOptions{});
        if (ssh_options.compression) options.compression = *ssh_options.compression;
        if (ssh_options.forward_agent) options.forward_agent = *ssh_options.forward_agent;
        if (ssh_options.legacy_algorithms)
            options.legacy_algorithms = *ssh_options.legacy_algorithms;
        if (ssh_options.keepalive_secs) options.keepalive_secs = ssh_options.keepalive_secs;
        input.ssh_options = std::move(options);
        keep_own(links, "ssh_options");
    }
}

RestoreList::~RestoreList() {
    for (auto& entry : entries_)
        wipe(entry.second);
}

void RestoreList::add(std::string reference, std::optional<std::string> previous) {
    entries_.emplace_back(std::move(reference), std::move(previous));
}

void restore(RestoreList& list) {
    for (auto& [reference, previous] : list.entries_) {
        if (previous) {
            (void)vault::platform::set_secret(reference, *previous);
            wipe(previous);
        } else {
            (void)vault::platform::delete_secret(reference);
        }
    }
    list.entries_.clear();
}

DomainError naming(std::string_view server_name, const DomainError& error) {
    return error.with_message(fmt::format("{}: {}", server_name, error.message()));
}

std::expected<std::vector<Plan>, DomainError> apply(SharedDatabase& db,
                                                    const sync_secrets::OsSecrets& secrets,
                                                    const BulkEdit& edit,
                                                    const std::vector<std::string>& server_ids) {
    std::vector<Plan> plans;
    plans.reserve(server_ids.size());
    // One keyring read per identity, however many servers take it.
    identities::SecretCache cache;
    const auto wipe_cache = [&cache] {
        for (auto& [id, secret] : cache)
            vault_crypto::wipe(secret.data(), secret.size());
    };
    for (const auto& id : server_ids) {
        auto loaded = load(db, id);
        if (!loaded) {
            wipe_cache();
            return std::unexpected(loaded.error());
        }
        Plan plan;
        plan.input = identities::input_from(loaded->server);
        plan.links = std::move(loaded->links);
        plan.borrowed = std::move(loaded->borrowed);
        plan.previous_proxy = loaded->server.ssh_options.proxy;
        edit.apply_to(plan.input, plan.links);
        if (auto completed = complete(db, secrets, cache, plan); !completed) {
            wipe_cache();
            wipe(plan.input.secret);
            for (auto& done : plans)
                wipe(done.input.secret);
            return std::unexpected(naming(loaded->server.name, completed.error()));
        }
        plan.password = password_step(plan, loaded->server.auth_type);
        if (plan.password != PasswordStep::store) wipe(plan.input.secret);
        plan.written = database::as_written(std::move(loaded->server), plan.input);
        plans.push_back(std::move(plan));
    }
    wipe_cache();
    return plans;
}

std::expected<bool, DomainError> write_all(database::Connection& c, const std::vector<Plan>& plans,
                                           const std::optional<std::vector<std::string>>& route) {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(DomainError::internal(tx.error()));
    bool legacy_changed = false;
    // One transaction under one lock: the policy cannot change while it runs.
    const auto policy = policy::current(c);
    for (const auto& plan : plans)
        if (auto written = write_one(c, plan, route, policy, legacy_changed); !written)
            return std::unexpected(naming(plan.input.name, written.error()));
    // The organisation's entries of every server ride in the edit's own commit: a commit of their
    // own (one more sync to disk) cost an edit of linked servers nearly as much as the edit. A
    // hook that fails keeps what it wrote and never undoes the edit. All the servers at once, so
    // that what they share (an organisation's vault) is read once, each with the profile as just
    // written.
    std::vector<team_inventory::EditedProfile> edited;
    edited.reserve(plans.size());
    for (const auto& plan : plans)
        edited.push_back({*plan.input.id, &plan.written});
    team_inventory::after_local_edits(c, edited);
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(DomainError::internal(committed.error()));
    return legacy_changed;
}

std::expected<Counts, DomainError> run(SharedDatabase& db, sync_worker::Worker* worker,
                                       const std::vector<std::string>& server_ids,
                                       const BulkEdit& raw) {
    const BulkEdit edit = raw.normalized();
    auto outcome = run_steps(db, worker, server_ids, edit);
    audit_log::AuditEvent event(audit_log::AuditAction::kServerBulkEdit);
    const std::string described = edit.describe();
    if (outcome) {
        event.outcome = audit_log::AuditOutcome::ok;
        event.target = fmt::format("{} servers", outcome->updated);
        event.detail = described;
        if (outcome->managed > 0)
            *event.detail += fmt::format("; {} managed servers refused", outcome->managed);
    } else {
        const auto classified = audit_log::classify(outcome.error());
        event.outcome = classified.outcome;
        event.target = fmt::format("{} servers selected", server_ids.size());
        event.detail =
            described.empty() ? classified.detail : described + " \u00b7 " + classified.detail;
    }
    audit_log::writer::emit(std::move(event));
    if (!outcome) return std::unexpected(outcome.error());
    return Counts{outcome->updated, outcome->managed};
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "servers_bulk_edit",
        [](AppState& state, dispatch::AppHandle app,
           dispatch::Arg<"server_ids", std::vector<std::string>> server_ids,
           dispatch::Arg<"edit", BulkEdit> edit) -> std::expected<Counts, DomainError> {
            KLV_TRY(require_unlocked(state));
            return run(state.db, sync_worker::registered(*app.states), *server_ids, *edit);
        });
}

}  // namespace klv::commands::servers::bulk_edit
