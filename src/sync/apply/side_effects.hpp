#pragma once
// What applying items changes outside the database, collected per transaction: key files are
// written at once, each with an undo record; clean-ups that depend on the committed rows wait for
// the commit; keyring writes and deletions are queued. After the commit `committed` decides the
// clean-ups against the committed rows and hands the keyring queue over as KeyringWork, which the
// pass runs without the database lock. When one item fails, `rollback_to` undoes its effects.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "sync/apply/keyring_work.hpp"
#include "sync/items/records.hpp"

namespace klv::sync_local {

struct UndoKeyFile {
    std::string item_id;
    std::filesystem::path path;
    std::optional<sync_items::SshKeyData> previous;  // none: the file did not exist
};

struct Deferred {
    enum class Kind { ServerEntry, KeyringEntry, KeyFile, ProxyPassword };
    Kind kind = Kind::ServerEntry;
    std::string text;
    bool operator==(const Deferred&) const = default;
};

// The lengths of the four lists, in their order.
struct EffectsMark {
    std::size_t undo = 0;
    std::size_t deferred = 0;
    std::size_t ops = 0;
    std::size_t copied = 0;
    bool operator==(const EffectsMark&) const = default;
};

class SideEffects {
  public:
    SideEffects() = default;
    SideEffects(SideEffects&&) = default;
    SideEffects& operator=(SideEffects&&) = default;

    EffectsMark mark() const {
        return {undo_.size(), deferred_.size(), ops_.size(), copied_.size()};
    }

    void store_secret(std::string_view entry, std::string_view secret);
    void keep_secret(std::string_view server_id, std::string_view entry);
    void delete_secret(std::string_view entry);
    void defer(Deferred::Kind kind, std::string text);
    void undo_record(UndoKeyFile record) { undo_.push_back(std::move(record)); }
    // Queues the clean-up of the password of the proxy stored for the server, if it has one.
    // Called before the server's rows change.
    void forget_proxy_of(sqlite::Connection& c, std::string_view server_id);
    // Rows copied at most once per transaction.
    bool copied(std::string_view local_id) const;
    void note_copied(std::string local_id) { copied_.push_back(std::move(local_id)); }
    // The arrival of the most recent store queued since `from` (the apply step attaches its
    // version to the stores an item queued).
    void attach_arrival(const EffectsMark& from, const Arrival& arrival);
    // Whether a store was queued since the mark.
    bool stores_since(const EffectsMark& from) const;

    const std::vector<UndoKeyFile>& undo_records() const { return undo_; }
    const std::vector<Deferred>& deferred() const { return deferred_; }
    const std::vector<KeyringOp>& ops() const { return ops_; }

    // After the commit, under the database lock.
    KeyringWork committed(sqlite::Connection& c, const std::filesystem::path& keys_dir) &&;
    // Undoes what was queued and written after the mark, newest first. An all-zero mark abandons
    // the whole transaction.
    void rollback_to(const std::filesystem::path& keys_dir, const EffectsMark& mark);

  private:
    std::vector<UndoKeyFile> undo_;
    std::vector<Deferred> deferred_;
    std::vector<KeyringOp> ops_;
    std::vector<std::string> copied_;
};

// Whether two key paths name the same file as written: compared component by component, so
// that a trailing separator or a doubled one does not matter.
bool same_path(std::string_view a, std::string_view b);

}  // namespace klv::sync_local
