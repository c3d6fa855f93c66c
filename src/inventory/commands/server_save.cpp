// The keyring-aware write of a server profile.
#include "inventory/commands/server_save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/connect_server/connect_server.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/meta.hpp"
#include "store/sqlite.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/worker.hpp"
#include "team/store/team_store.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::servers {
namespace {

constexpr std::string_view kCopiedPasswordMessage =
    "a password must not be copied into profile metadata";
constexpr std::string_view kFtpPasswordMessage =
    "FTP requires a stored password because it cannot use the interactive SSH password prompt";
constexpr std::string_view kCopyWaitingMessage =
    "A conflict copy of this server still needs its current password, and the OS keyring could "
    "not copy it. Try again once the keyring is available.";

Result<bool> server_row_exists(database::Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare("SELECT 1 FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    return q.step();
}

bool has_new_password(const models::ServerInput& input) {
    return input.secret && !input.secret->empty();
}

// Key logins and passwords from an outside secret manager keep nothing in the keyring.
bool keeps_stored_password(const models::ServerInput& input) {
    if (input.auth_type == "key") return false;
    if (input.auth_type == "password" && input.ssh_options && input.ssh_options->external_password)
        return false;
    return true;
}

std::string pending_key(std::string_view reference) {
    return std::string(kPendingPasswordPrefix) + std::string(reference);
}

Status note_pending(SharedDatabase& db, std::string_view reference, std::string_view server_id) {
    auto c = db.lock();
    return database::meta_set(*c, pending_key(reference), server_id);
}

Status clear_pending(database::Connection& c, std::string_view reference) {
    auto q = KLV_TRY(c.prepare("DELETE FROM app_meta WHERE key = ?1"));
    KLV_TRY(q.bind(1, pending_key(reference)));
    KLV_TRY(q.run());
    return {};
}

void clear_pending(SharedDatabase& db, std::string_view reference) {
    auto c = db.lock();
    if (auto cleared = clear_pending(*c, reference); !cleared)
        startup_report::warn("could not clear the note of a saved password: " +
                             cleared.error().display());
}

std::expected<std::string, DomainError> commit_locked(SharedDatabase& db,
                                                      const models::ServerInput& input,
                                                      const std::optional<std::string>& secret_ref,
                                                      bool store, bool clear,
                                                      const klv::identities::ServerLinks& links) {
    auto c = db.lock();
    return commit_profile(*c, input, secret_ref, store, clear, links);
}

// The profile no longer keeps a password: its credential rows go, then its own entry, unless a
// conflict copy still borrows it and could not get its own copy. The copies get theirs before
// the commit; the entry goes only after it, so that a crash in between leaves a password nobody
// uses rather than a saved server without its password.
std::expected<std::string, DomainError> save_without_password(
    SharedDatabase& db, const models::ServerInput& input, const klv::identities::ServerLinks& links,
    const std::string& own, const std::optional<std::string>& previous,
    const std::optional<std::string>& borrowed) {
    auto waiting = sync_local::hand_over_password(db, *input.id);
    if (!waiting) return std::unexpected(DomainError::internal(waiting.error()));
    auto saved = commit_locked(db, input, std::nullopt, false, true, links);
    if (!saved) return saved;
    if (waiting->empty() && previous) forget_own_password(*input.id, own);
    if (borrowed) release(db, *borrowed);
    return saved;
}

// The profile keeps its password in the keyring: a new one goes into the own entry; without
// one, a borrowed password is copied there when the keyring allows.
std::expected<std::string, DomainError> save_with_password(
    SharedDatabase& db, const models::ServerInput& input, const klv::identities::ServerLinks& links,
    const std::string& own, const std::optional<std::string>& previous,
    const std::optional<std::string>& borrowed) {
    const bool fresh = has_new_password(input);
    const bool ftp =
        std::find(input.protocols.begin(), input.protocols.end(), "ftp") != input.protocols.end();
    if (ftp && !fresh && !previous && !borrowed)
        return std::unexpected(DomainError::validation("secret", kFtpPasswordMessage));

    std::string reference = own;
    bool wrote = false;
    bool noted = false;
    if (fresh) {
        // A copy that still borrows the password being replaced must get it first.
        auto waiting = sync_local::hand_over_password(db, *input.id);
        if (!waiting) return std::unexpected(DomainError::internal(waiting.error()));
        if (!waiting->empty())
            return std::unexpected(DomainError::validation("secret", kCopyWaitingMessage));
        // Re-saving the servers of an identity hands each the password its entry already
        // holds; the keyring is written only when the value changes.
        wrote = previous != input.secret;
        // A server without a row yet: its new item is noted first, so that a save killed before
        // the commit leaves nothing the next start does not remove.
        if (wrote) {
            Result<bool> exists = false;
            {
                auto c = db.lock();
                exists = server_row_exists(*c, *input.id);
            }
            if (!exists) return std::unexpected(DomainError::internal(exists.error()));
            noted = !*exists;
            if (noted)
                if (auto st = note_pending(db, own, *input.id); !st)
                    return std::unexpected(DomainError::internal(st.error()));
        }
        if (wrote)
            if (auto stored = vault::platform::set_secret(own, *input.secret); !stored) {
                if (noted) clear_pending(db, own);
                return std::unexpected(DomainError::internal(stored.error()));
            }
    } else if (borrowed) {
        if (!sync_local::keep_password(sync_secrets::OsSecrets{}, *borrowed, own))
            reference = *borrowed;  // it keeps borrowing until a copy succeeds
    }

    auto saved = commit_locked(db, input, reference, fresh, false, links);
    if (saved) {
        if (noted) clear_pending(db, own);
        if (borrowed && reference != *borrowed) release(db, *borrowed);
        return saved;
    }
    if (wrote) {
        Status undone = previous ? vault::platform::set_secret(own, *previous)
                                 : vault::platform::delete_secret(own);
        // An item that could not be removed stays noted for the next start.
        if (noted && undone) clear_pending(db, own);
    }
    return saved;
}

}  // namespace

std::string persistent_server_text(const models::ServerInput& input) {
    const auto or_empty = [](const std::optional<std::string>& text) {
        return text ? std::string_view(*text) : std::string_view();
    };
    std::vector<std::string_view> parts = {input.name,
                                           input.host,
                                           input.username,
                                           or_empty(input.private_key_path),
                                           or_empty(input.group_name),
                                           or_empty(input.notes)};
    parts.insert(parts.end(), input.tags.begin(), input.tags.end());
    if (const auto& options = input.ssh_options) {
        for (const auto& variable : options->env_vars)
            parts.push_back(variable.value);
        if (options->proxy) {
            parts.push_back(options->proxy->host);
            if (options->proxy->username) parts.push_back(*options->proxy->username);
        }
        if (options->external_password) parts.push_back(options->external_password->reference);
    }
    std::string text;
    for (const auto& part : parts) {
        if (&part != &parts.front()) text += '\n';
        text += part;
    }
    return text;
}

std::expected<void, DomainError> check_ssh_options(
    const std::optional<models::SshOptions>& options) {
    if (!options) return {};
    if (auto problem = options->validate())
        return std::unexpected(DomainError::validation("ssh_options", *problem));
    if (options->startup_command)
        KLV_TRY(reject_known_secret("startup_command", *options->startup_command));
    for (const auto& variable : options->env_vars)
        KLV_TRY(reject_known_secret("env_vars", variable.value));
    if (options->proxy) {
        KLV_TRY(reject_known_secret("proxy", options->proxy->host));
        KLV_TRY(reject_known_secret("proxy", options->proxy->username.value_or(std::string())));
    }
    return {};
}

std::expected<std::string, DomainError> save_profile_linked(
    SharedDatabase& db, const models::ServerInput& input, const klv::identities::ServerLinks& links,
    const std::optional<std::string>* own_entry) {
    if (!input.id) return std::unexpected(DomainError::validation("id", "a server id is required"));
    const std::string own = models::server_secret_ref(*input.id);

    // A server saved for the first time has no password of its own to replace or remove, so a
    // save that stores none (a key sign-in) never needs the keyring, and works without one.
    Result<std::optional<std::string>> read = std::optional<std::string>();
    if (own_entry != nullptr) {
        read = *own_entry;
    } else {
        Result<bool> stored = false;
        {
            auto c = db.lock();
            stored = server_row_exists(*c, *input.id);
        }
        if (!stored) return std::unexpected(DomainError::internal(stored.error()));
        if (*stored || keeps_stored_password(input)) read = vault::platform::get_secret(own);
    }
    if (!read) return std::unexpected(DomainError::internal(read.error()));
    // Wiped where it is: moving a short string out would leave its bytes behind.
    const std::optional<std::string>& previous = *read;
    const vault_crypto::WipeOnExit wipe_previous(*read);

    const std::string text = persistent_server_text(input);
    if (has_new_password(input) && text.find(*input.secret) != std::string::npos)
        return std::unexpected(DomainError::validation("server", kCopiedPasswordMessage));
    KLV_TRY(reject_known_secret("server", text));

    std::optional<std::string> borrowed;
    {
        auto c = db.lock();
        auto found = sync_local::borrowed_entry(*c, *input.id);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        borrowed = std::move(*found);
    }

    if (!keeps_stored_password(input))
        return save_without_password(db, input, links, own, previous, borrowed);
    return save_with_password(db, input, links, own, previous, borrowed);
}

std::expected<std::string, DomainError> commit_profile(database::Connection& c,
                                                       const models::ServerInput& input,
                                                       const std::optional<std::string>& secret_ref,
                                                       bool store, bool clear,
                                                       const klv::identities::ServerLinks& links) {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(DomainError::internal(tx.error()));
    auto id = database::write_server_profile(c, input, secret_ref, store, clear, links);
    if (!id) return std::unexpected(DomainError::internal(id.error()));
    // The sync marks ride in the same transaction: one commit (and one sync to disk) per save.
    if (!sync_worker::mark_change(c, sync_worker::ItemKind::Server, *id))
        return std::unexpected(DomainError::internal(
            Error("the save was undone because its sync mark could not be written")));
    // The organisation entries linked to the profile follow in the same commit; a commit of
    // their own cost a linked save as much as the save. A hook that fails never undoes the save.
    team_inventory::after_local_edit(c, *id);
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(DomainError::internal(committed.error()));
    return std::move(*id);
}

Result<std::vector<PendingPassword>> pending_passwords(database::Connection& c) {
    auto q = KLV_TRY(
        c.prepare("SELECT key, value FROM app_meta WHERE substr(key, 1, ?2) = ?1 ORDER BY key"));
    KLV_TRY(q.bind(1, kPendingPasswordPrefix));
    KLV_TRY(q.bind(2, static_cast<std::int64_t>(kPendingPasswordPrefix.size())));
    std::vector<PendingPassword> out;
    while (KLV_TRY(q.step())) {
        auto key = KLV_TRY(q.row().text_at(0, "key"));
        auto value = KLV_TRY(q.row().text_at(1, "value"));
        out.push_back({key.substr(kPendingPasswordPrefix.size()), std::move(value)});
    }
    return out;
}

std::size_t sweep_unsaved_passwords(SharedDatabase& db,
                                    const std::vector<PendingPassword>& pending) {
    std::size_t removed = 0;
    for (const auto& note : pending) {
        Result<bool> exists = false;
        {
            auto c = db.lock();
            exists = server_row_exists(*c, note.server_id);
        }
        if (!exists) {
            startup_report::warn("could not check a noted password: " + exists.error().display());
            continue;
        }
        // Only the server's own item, as the save noted it; anything else is not this sweep's.
        if (!*exists && note.reference == models::server_secret_ref(note.server_id)) {
            if (auto gone = vault::platform::delete_secret(note.reference); !gone) {
                startup_report::warn(
                    fmt::format("could not remove the password of server {}, whose save did not "
                                "finish: {}",
                                note.server_id, gone.error().display()));
                continue;
            }
            ++removed;
        }
        clear_pending(db, note.reference);
    }
    if (removed > 0)
        startup_report::info(
            fmt::format("removed {} password(s) of server saves that did not finish", removed));
    return removed;
}

void release(SharedDatabase& db, std::string_view reference) {
    const auto warn = [](const Error& error) {
        startup_report::warn(fmt::format("could not remove a password no server uses any more: {}",
                                         error.display()));
    };
    Result<bool> named = false;
    {
        auto c = db.lock();
        named = sync_local::entry_named(*c, reference);
    }
    if (!named) {
        warn(named.error());
        return;
    }
    if (*named) return;
    if (auto removed = vault::platform::delete_secret(reference); !removed) warn(removed.error());
}

// After the commit nothing is undone: a password that cannot be deleted stays behind unused.
void forget_own_password(std::string_view server_id, const std::string& own) {
    if (auto removed = vault::platform::delete_secret(own); !removed)
        startup_report::warn(
            fmt::format("could not remove the password server {} no longer uses: {}", server_id,
                        removed.error().display()));
}

}  // namespace klv::commands::servers
