#pragma once
// The device's sync bookkeeping in the application database: the one row of account binding
// and progress (sync_state), one mapping row per sync item linking it to a local row
// (sync_items), and one row per item that last failed (sync_failures). Every operation runs on
// the caller's connection, which the caller holds locked; none but `bind` opens a transaction of
// its own, so each joins the caller's transaction or savepoint.
//
// Revisions and sequence numbers are unsigned in the engine and stored as signed 64-bit
// integers: a value above INT64_MAX is refused before any statement runs.
//
// Module klv_sync_store (src/sync/store/): the personal sync tables (`sync_store::`): item kinds,
// the state row and the account binding, the item mappings with their dirty and pending marks
// (revisions past the signed 64-bit range refused before any statement; `MappingStatements` for a
// run over every local row) and the failure list; the identity gate
// (`sync_capabilities::IdentityGate`); `sync_engine::enabled`; the sync worker's control block
// (`sync_worker::Worker`, a managed state the sync install registers: the schedule with back-off
// and Retry-After, the status, the wake flag, the triggers `nudge`, `request_sync`, `wake`,
// `clear_error`, the pass's cancel flag and the remembered remote-key answer); and `mark_change`,
// a local change's sync marks for a row writer that has only its connection (its caller nudges).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::sync_store {

using Connection = sqlite::Connection;

// The eight kinds of personal sync item, in kind order (the order of applying and pushing).
enum class ItemKind {
    SshKey,
    Identity,
    Server,
    Credential,
    JumpHost,
    ServerRoute,
    Snippet,
    Runbook
};

inline constexpr ItemKind kAllKinds[] = {
    ItemKind::SshKey,   ItemKind::Identity,    ItemKind::Server,  ItemKind::Credential,
    ItemKind::JumpHost, ItemKind::ServerRoute, ItemKind::Snippet, ItemKind::Runbook};

std::string_view type_name(ItemKind kind);    // "ssh_key", ...
std::string_view local_table(ItemKind kind);  // "ssh_keys", ...
// Exact, case-sensitive matches; none for anything else.
std::optional<ItemKind> from_type_name(std::string_view name);
std::optional<ItemKind> from_local_table(std::string_view table);

struct Binding {
    std::string user_id;
    std::string vault_id;
    std::uint32_t key_epoch = 0;
    std::string public_key;  // the pinned account public key, standard Base64
    std::vector<std::uint8_t> sealed_vault_key;
    bool operator==(const Binding&) const = default;
};

struct SyncState {
    std::optional<std::string> user_id;
    std::optional<std::string> vault_id;
    std::optional<std::uint32_t> key_epoch;
    std::optional<std::string> public_key;
    std::optional<std::vector<std::uint8_t>> sealed_vault_key;
    std::uint64_t cursor = 0;
    bool enabled = false;
    bool opted_out = false;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_error;

    // The binding when all five of its fields are present (enabled is not consulted).
    std::optional<Binding> binding() const;
};

struct Mapping {
    std::string item_id;
    ItemKind kind = ItemKind::SshKey;
    std::optional<std::string> local_id;
    std::uint64_t revision = 0;
    bool dirty = false;
    bool deleted = false;
    std::int64_t change_seq = 0;
    std::optional<std::string> local_updated_at;
    bool pending = false;
    std::optional<std::vector<std::uint8_t>> ciphertext;
    std::optional<std::uint64_t> seq;
    bool operator==(const Mapping&) const = default;
};

struct ItemFailure {
    std::string item_id;
    std::string reason;
    std::string seen_at;
    std::optional<std::string> kind;  // the wire type name
    std::optional<std::string> name;
    bool operator==(const ItemFailure&) const = default;
};

struct DeviceFailure {
    std::uint32_t attempts = 0;
    std::string first_seen_at;  // RFC 3339 as stored (or the fallback it reads as)
    std::string seen_at;
};

// Who holds a contested local row after a claim.
enum class TakeOver { Free, Won, Lost };

inline constexpr std::size_t kFailureReasonLimit = 256;  // characters
inline constexpr std::size_t kFailureListLimit = 100;

// --- the migration steps (run by the database's step list) ---------------------------------
Status migrate(Connection& c);
Status migrate_replay_guard(Connection& c);

// --- state and binding ----------------------------------------------------------------------
Status ensure_state_row(Connection& c);
Result<SyncState> state(Connection& c);
// Binds this device's sync to the account and vault in one transaction: another user or vault
// starts over (mappings, failures, cursor and last sync emptied); the same keeps them.
Status bind(Connection& c, const Binding& binding);
// Number of mappings waiting to be pushed.
Result<std::uint64_t> dirty_count(Connection& c);

// --- mappings -------------------------------------------------------------------------------
// The one column list every mapping is read with.
inline constexpr std::string_view kMappingColumns =
    "item_id, local_table, local_id, revision, dirty, deleted, change_seq, local_updated_at, "
    "pending, ciphertext, seq";
Result<Mapping> row_to_mapping(const sqlite::Statement& row);

Result<std::optional<Mapping>> mapping(Connection& c, std::string_view item_id);
Result<std::optional<Mapping>> mapping_for_local(Connection& c, ItemKind kind,
                                                 std::string_view local_id);
Result<std::vector<Mapping>> mappings_of(Connection& c, ItemKind kind);
Result<std::vector<Mapping>> dirty_items(Connection& c);

Status create_local_mapping_with_id(Connection& c, ItemKind kind, std::string_view item_id,
                                    std::string_view local_id);
Result<std::string> create_local_mapping(Connection& c, ItemKind kind, std::string_view local_id,
                                         const std::optional<std::string>& update_text);
// Marks the live mapping of the local row dirty; false when it has none.
Result<bool> mark_dirty(Connection& c, ItemKind kind, std::string_view local_id);
// A never-pushed item leaves no trace; a pushed one becomes a dirty tombstone.
Status mark_local_deleted(Connection& c, std::string_view item_id);
// Brings a non-pending tombstone back to a local row; false when nothing changed.
Result<bool> revive(Connection& c, std::string_view item_id, std::string_view local_id);
Status set_key_unused_since(Connection& c, std::string_view item_id,
                            const std::optional<std::string>& since);
Status set_ciphertext(Connection& c, std::string_view item_id,
                      const std::vector<std::uint8_t>& bytes);
Status raise_seq(Connection& c, std::string_view item_id, std::uint64_t seq);

Result<bool> accepts_revision(Connection& c, std::string_view item_id, std::uint64_t revision);
Status record_remote(Connection& c, std::string_view item_id, ItemKind kind,
                     const std::optional<std::string>& local_id, std::uint64_t revision,
                     const std::optional<std::string>& update_text);
Status set_pending(Connection& c, std::string_view item_id, ItemKind kind, std::uint64_t revision,
                   const std::vector<std::uint8_t>& sealed);
// Records a held version as applied. A row that is no longer pending changes nothing: by then a
// newer version may have been applied, which a take-over (or a lost claim's tombstone) would
// undo on every device.
Status resolve_pending(Connection& c, std::string_view item_id,
                       const std::optional<std::string>& local_id,
                       const std::optional<std::string>& update_text);
Result<TakeOver> take_over(Connection& c, std::string_view item_id, ItemKind kind,
                           std::string_view local_id);
Status after_take_over(Connection& c, std::string_view item_id, ItemKind kind,
                       const std::optional<std::string>& local_id, TakeOver claim);

// --- failures -------------------------------------------------------------------------------
Status record_failure(Connection& c, std::string_view item_id, std::string_view reason);
Status clear_failure(Connection& c, std::string_view item_id);
Result<std::optional<DeviceFailure>> device_failure(Connection& c, std::string_view item_id,
                                                    std::uint64_t revision);
// The latest failures (at most 100), newest first, ties by item id.
Result<std::vector<ItemFailure>> failures(Connection& c);

// --- many mapping operations in a row ------------------------------------------------------
// The mapping operations a run over every local row uses (the scan of local changes), with the
// effects of the functions of the same names above, each statement prepared on first use and
// reused for the rest of the run: preparing costs more than the indexed lookup it runs. Every
// call resets its statement before returning, so no read stays open between calls. It must not
// outlive its connection.
class MappingStatements {
  public:
    explicit MappingStatements(Connection& c) : c_(&c) {}

    Connection& connection() const { return *c_; }
    Result<std::optional<Mapping>> mapping(std::string_view item_id);
    Result<std::optional<Mapping>> mapping_for_local(ItemKind kind, std::string_view local_id);
    Status create_local_mapping_with_id(ItemKind kind, std::string_view item_id,
                                        std::string_view local_id);
    Result<std::string> create_local_mapping(ItemKind kind, std::string_view local_id,
                                             const std::optional<std::string>& update_text);
    Result<bool> mark_dirty(ItemKind kind, std::string_view local_id);
    Status mark_local_deleted(std::string_view item_id);
    Result<bool> revive(std::string_view item_id, std::string_view local_id);
    // Records the update text (a key's fingerprint) without marking the mapping dirty.
    Status set_local_updated_at(std::string_view item_id, std::string_view text);

  private:
    enum Op : std::size_t {
        kMapping,
        kForLocal,
        kCreateWithId,
        kCreate,
        kMarkDirty,
        kForgetUnpushed,
        kTombstone,
        kRevive,
        kSetUpdatedAt,
        kOps
    };
    // The statement of `op`, prepared when first asked for, reset and its bindings cleared.
    Result<sqlite::Statement*> statement(Op op);

    Connection* c_;
    std::array<sqlite::Statement, kOps> statements_;
};

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit);

// While it lives, the connection's commits wait for the disk only at checkpoints (synchronous
// NORMAL), for transactions that only keep what the sync service already holds: a pulled page
// with its cursor, the outcomes of a pushed batch. In WAL mode such a commit stays atomic and the
// file consistent; what a power cut can take is the last of these transactions, which the next
// pass reads from the service again (the cursor goes back with its page, a pushed item not marked
// sent comes back from the feed as the service's copy). Every sync pass would otherwise wait on
// the disk once per page or batch. Made outside a transaction (SQLite ignores the setting inside
// one); the connection's own level comes back when it goes, whatever the transactions did.
class ServiceHeldCommits {
  public:
    explicit ServiceHeldCommits(Connection& c);
    ~ServiceHeldCommits();
    ServiceHeldCommits(const ServiceHeldCommits&) = delete;
    ServiceHeldCommits& operator=(const ServiceHeldCommits&) = delete;

  private:
    Connection* c_;
    std::optional<std::int64_t> before_;  // none: left as it was
};

}  // namespace klv::sync_store
