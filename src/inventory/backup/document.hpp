#pragma once
// The workspace backup document: the whole workspace as one JSON object, read from a decrypted
// backup file and written into a new one. One record serves both ways; the records of the other
// subsystems travel in their own JSON forms.
//
// Module klv_workspace_backup (src/inventory/backup/): the workspace backup (`workspace_backup::`):
// the document as one record both ways (`WorkspaceBackup`, `ExportSnapshot`, `BackupRoute`,
// `BackupServerLinks` with its overrides as a set, `BackupTlsCheck`),
// `write_document`/`read_document` (every reading error the one "incorrect or corrupted" text),
// `DocumentBuffer` (the file writer's wiping buffer), `validate_backup`, `server_input`,
// `identity_input`; the file (`file_format.hpp`); `snapshot`, `managed_server_ids`,
// `is_managed_copy` (`snapshot.hpp`); `restore` in one transaction with `BackupRestoreReport` (its
// `warnings`), `RestoreError`, `server_warnings`: a login unchanged keeps its saved password, a new
// tunnel comes back stopped, keyring entries no credential uses go after the commit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "models/command_output.hpp"
#include "models/record.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/tunnel.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/tunnel_policies.hpp"
#include "store/settings/app_settings.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::workspace_backup {

// The bastion route of one server, first hop first.
struct BackupRoute {
    std::string server_id;
    std::vector<std::string> hops;
    bool operator==(const BackupRoute&) const = default;
};

// One server's identity link and the fields it keeps as its own (a set: sorted, no repeats).
struct BackupServerLinks {
    std::string server_id;
    std::optional<std::string> identity_id;
    std::vector<std::string> overrides;
    bool operator==(const BackupServerLinks&) const = default;
};

// A saved certificate check reduced to its definition.
struct BackupTlsCheck {
    std::string id;
    std::string created_at;
    std::string server_id;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> sni;
    bool from_server = false;
    bool operator==(const BackupTlsCheck&) const = default;
};

struct WorkspaceBackup {
    std::uint32_t version = 1;
    std::string created_at;
    std::vector<models::Server> servers;
    settings::AppSettings settings;
    std::vector<models::Runbook> runbooks;
    std::vector<models::CommandSnippet> snippets;
    std::vector<jump_host::JumpHostConfig> jump_hosts;
    std::vector<BackupRoute> routes;
    std::vector<operations::alerts::AlertRule> alert_rules;
    std::vector<models::Tunnel> tunnels;
    std::vector<operations::TunnelPolicy> tunnel_policies;
    std::vector<identities::Identity> identities;
    std::vector<group_defaults::GroupDefaults> group_defaults;
    // Absent or null: the backup carries no link list (local links stay as they are); an empty
    // list clears the links of every restored server.
    std::optional<std::vector<BackupServerLinks>> server_links;
    std::vector<BackupTlsCheck> tls_checks;

    bool operator==(const WorkspaceBackup&) const = default;

    // Seals the document under the passphrase as a version 3 file and puts it at `destination`
    // in one step; the destination is untouched unless the final rename succeeds.
    Status write_encrypted(const std::filesystem::path& destination,
                           std::string_view passphrase) const;
};

// What an export writes is the same record.
using ExportSnapshot = WorkspaceBackup;

// The one text every unreadable document gives, so that a wrong passphrase and a damaged file
// cannot be told apart.
inline constexpr std::string_view kCorrupted =
    "backup passphrase is incorrect or the backup is corrupted";

// A growing byte buffer wiped on release, with the few appends the record writer makes, inline:
// the document of a large workspace is some hundred thousand small appends, and an out-of-line
// call for each was much of the time its writing took. Growth moves the bytes into a larger block
// and wipes the old one.
class DocumentBuffer {
  public:
    DocumentBuffer() = default;
    DocumentBuffer(const DocumentBuffer&) = delete;
    DocumentBuffer& operator=(const DocumentBuffer&) = delete;
    ~DocumentBuffer() { release(); }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    // New bytes are zero.
    void resize(std::size_t n);
    void push_back(char c) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        if (n > capacity_ - size_) grow(size_ + n);
        std::copy(s, s + n, data_ + size_);
        size_ += n;
    }
    void append(const char* s) { append(s, std::char_traits<char>::length(s)); }

  private:
    void grow(std::size_t at_least);
    void release();
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The document's compact JSON form, in key order, into a buffer wiped on release.
vault_crypto::SecretString write_document(const WorkspaceBackup& document);
// The same bytes appended to `out`, for the file writer, which seals them where they stand.
void write_document(DocumentBuffer& out, const WorkspaceBackup& document);
// Reads the document (object or array form); every failure is kCorrupted. Link overrides come
// back as sorted sets.
Result<WorkspaceBackup> read_document(vault_crypto::ByteView bytes);

// The first failing rule's message, or nothing. Reads the document only. `plan_hashes`, when
// given, receives each runbook's `runbook_versions::plan_hash_of` from the same reading of its
// YAML, in document order, for the restore to record without reading it again.
std::optional<std::string> validate_backup(const WorkspaceBackup& document,
                                           std::vector<std::string>* plan_hashes = nullptr);

// A stored profile as the store's input form, every field copied and no secret.
models::ServerInput server_input(const models::Server& server);
// A stored identity as its input form (name, user name, authentication, key path; no secret).
identities::IdentityInput identity_input(const identities::Identity& identity);

}  // namespace klv::workspace_backup

template <>
struct klv::records::Schema<klv::workspace_backup::BackupRoute> {
    using R = klv::workspace_backup::BackupRoute;
    static constexpr std::string_view name = "BackupRoute";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("hops", &R::hops, kRequired)};
};

template <>
struct klv::records::Schema<klv::workspace_backup::BackupServerLinks> {
    using R = klv::workspace_backup::BackupServerLinks;
    static constexpr std::string_view name = "BackupServerLinks";
    static constexpr auto fields =
        std::tuple{field("server_id", &R::server_id, kRequired),
                   field("identity_id", &R::identity_id), field("overrides", &R::overrides)};
};

template <>
struct klv::records::Schema<klv::workspace_backup::BackupTlsCheck> {
    using R = klv::workspace_backup::BackupTlsCheck;
    static constexpr std::string_view name = "BackupTlsCheck";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("created_at", &R::created_at, kRequired),
                                              field("serverId", &R::server_id, kRequired),
                                              field("host", &R::host, kRequired),
                                              field("port", &R::port, kRequired),
                                              field("sni", &R::sni),
                                              field("fromServer", &R::from_server, kRequired)};
};

template <>
struct klv::records::Schema<klv::workspace_backup::WorkspaceBackup> {
    using R = klv::workspace_backup::WorkspaceBackup;
    static constexpr std::string_view name = "WorkspaceBackup";
    static constexpr auto fields =
        std::tuple{field("version", &R::version, kRequired),
                   field("created_at", &R::created_at, kRequired),
                   field("servers", &R::servers, kRequired),
                   field("settings", &R::settings, kRequired),
                   field("runbooks", &R::runbooks, kRequired),
                   field("snippets", &R::snippets, kRequired),
                   field("jump_hosts", &R::jump_hosts, kRequired),
                   field("routes", &R::routes),
                   field("alert_rules", &R::alert_rules, kRequired),
                   field("tunnels", &R::tunnels, kRequired),
                   field("tunnel_policies", &R::tunnel_policies, kRequired),
                   field("identities", &R::identities),
                   field("group_defaults", &R::group_defaults),
                   field("server_links", &R::server_links),
                   field("tls_checks", &R::tls_checks)};
};
