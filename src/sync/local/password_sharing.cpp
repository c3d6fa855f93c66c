#include "sync/local/password_sharing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "models/server.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_local {
namespace {

// The borrowers whose failed copy has been logged and not yet cleared by a success, so that a
// keyring that stays unavailable over many attempts is reported once per server.
struct WaitingReported {
    std::mutex mutex;
    std::set<std::string, std::less<>> servers;
};

WaitingReported& waiting_reported() {
    static WaitingReported reported;
    return reported;
}

// The ids of the servers whose credential names `entry`, other than `owner`, in id order.
Result<std::vector<std::string>> borrowers_of(database::Connection& c, std::string_view entry,
                                              std::string_view owner) {
    auto q =
        KLV_TRY(c.prepare("SELECT DISTINCT server_id FROM credentials WHERE "
                          "secret_ref = ?1 AND server_id <> ?2 "
                          "ORDER BY server_id"));
    KLV_TRY(q.bind(1, entry));
    KLV_TRY(q.bind(2, owner));
    std::vector<std::string> ids;
    while (KLV_TRY(q.step()))
        ids.push_back(KLV_TRY(q.row().text("server_id")));
    return ids;
}

}  // namespace

Result<std::optional<std::string>> borrowed_entry(database::Connection& c,
                                                  std::string_view server_id) {
    auto ref = KLV_TRY(credential_ref(c, server_id));
    if (ref && *ref == models::server_secret_ref(server_id)) ref.reset();
    return ref;
}

Result<std::vector<Borrowing>> borrowed_entries(database::Connection& c) {
    auto q = KLV_TRY(c.prepare("SELECT server_id, secret_ref FROM credentials ORDER BY id"));
    std::vector<Borrowing> found;
    while (KLV_TRY(q.step())) {
        const auto row = q.row();
        Borrowing b{KLV_TRY(row.text("server_id")), KLV_TRY(row.text("secret_ref"))};
        if (b.entry != models::server_secret_ref(b.server_id)) found.push_back(std::move(b));
    }
    return found;
}

Result<bool> entry_named(database::Connection& c, std::string_view entry) {
    auto q = KLV_TRY(
        c.prepare("SELECT EXISTS(SELECT 1 FROM credentials WHERE secret_ref = ?1) AS named"));
    KLV_TRY(q.bind(1, entry));
    if (!KLV_TRY(q.step())) return false;
    return KLV_TRY(q.row().integer("named")) != 0;
}

Result<bool> keep_password(const sync_secrets::SecretStore& secrets, std::string_view from,
                           std::string_view to) {
    // The answers are wiped where they are, not moved: a moved short string leaves its bytes.
    {
        auto present = secrets.get(to);
        if (!present) return std::unexpected(std::move(present.error()));
        const vault_crypto::WipeOnExit wipe_present(*present);
        if (*present) return true;
    }
    auto password = secrets.get(from);
    if (!password) return std::unexpected(std::move(password.error()));
    const vault_crypto::WipeOnExit wipe_password(*password);
    if (!*password) return false;
    KLV_TRY(secrets.set(to, **password));
    return true;
}

void note_waiting(std::string_view server_id, const std::optional<Error>& error) {
    auto& reported = waiting_reported();
    std::lock_guard lock(reported.mutex);
    if (!error) {
        if (auto at = reported.servers.find(server_id); at != reported.servers.end())
            reported.servers.erase(at);
        return;
    }
    if (reported.servers.emplace(server_id).second)
        startup_report::warn(
            fmt::format("sync could not give a conflict copy its password yet; the original "
                        "entry is kept until it can: {}",
                        error->display()));
}

Result<std::vector<std::string>> settle_copies(database::Connection& c,
                                               const std::vector<KeptCopy>& copies) {
    std::vector<std::string> unnamed;
    for (const auto& copy : copies) {
        if (copy.kept)
            KLV_TRY(database::execute(
                c,
                "UPDATE credentials SET secret_ref = ?3 WHERE server_id = ?1 "
                "AND secret_ref = ?2",
                {copy.server_id, copy.entry, models::server_secret_ref(copy.server_id)}));
        else
            KLV_TRY(database::execute(
                c, "DELETE FROM credentials WHERE server_id = ?1 AND secret_ref = ?2",
                {copy.server_id, copy.entry}));
        if (!KLV_TRY(entry_named(c, copy.entry)) &&
            std::find(unnamed.begin(), unnamed.end(), copy.entry) == unnamed.end())
            unnamed.push_back(copy.entry);
    }
    return unnamed;
}

Result<std::vector<std::string>> hand_over_password(SharedDatabase& db,
                                                    std::string_view server_id) {
    const std::string own = models::server_secret_ref(server_id);
    std::vector<std::string> borrowers;
    {
        auto c = db.lock();
        borrowers = KLV_TRY(borrowers_of(*c, own, server_id));
    }
    if (borrowers.empty()) return borrowers;

    const sync_secrets::OsSecrets secrets;
    std::vector<std::string> waiting;
    std::vector<KeptCopy> kept;
    for (const auto& borrower : borrowers) {
        auto copied = keep_password(secrets, own, models::server_secret_ref(borrower));
        if (!copied) {
            note_waiting(borrower, copied.error());
            waiting.push_back(borrower);
            continue;
        }
        note_waiting(borrower, std::nullopt);
        kept.push_back({borrower, own, *copied});
    }
    {
        auto c = db.lock();
        // The entries settling frees are the caller's to decide about: it is giving up its own.
        KLV_TRY(settle_copies(*c, kept));
    }
    return waiting;
}

}  // namespace klv::sync_local
