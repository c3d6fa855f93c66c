#include "sync/apply/side_effects.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/key_files.hpp"
#include "tunnels/proxy_passwords.hpp"

namespace klv::sync_local {
namespace {

namespace fs = std::filesystem;

void warn_cleanup(const Error& e) {
    startup_report::warn(
        fmt::format("sync could not remove a keyring entry or key file: {}", e.display()));
}

Result<bool> server_entry_used(sqlite::Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT EXISTS(SELECT 1 FROM credentials WHERE server_id = ?1 OR secret_ref = ?2) "
        "AS used"));
    KLV_TRY(q.bind(1, server_id));
    const std::string own = models::server_secret_ref(server_id);
    KLV_TRY(q.bind(2, std::string_view(own)));
    if (!KLV_TRY(q.step())) return false;
    return KLV_TRY(q.row().integer("used")) != 0;
}

// Whether the key file must go: no live mapping holds it and no row refers to it.
Result<bool> key_file_unused(sqlite::Connection& c, const std::string& path) {
    auto m = KLV_TRY(sync_store::mapping_for_local(c, sync_store::ItemKind::SshKey, path));
    if (m && !m->deleted) return false;
    for (const auto& used : KLV_TRY(referenced_key_paths(c)))
        if (same_path(used, path)) return false;
    return true;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    std::vector<fs::path> pa, pb;
    for (const auto& part : fs::path(a))
        if (!part.empty()) pa.push_back(part);
    for (const auto& part : fs::path(b))
        if (!part.empty()) pb.push_back(part);
    return pa == pb;
}

void SideEffects::store_secret(std::string_view entry, std::string_view secret) {
    KeyringOp op;
    op.kind = KeyringOp::Kind::Store;
    op.entry = entry;
    op.secret = HeldSecret(secret);
    ops_.push_back(std::move(op));
}

void SideEffects::keep_secret(std::string_view server_id, std::string_view entry) {
    KeyringOp op;
    op.kind = KeyringOp::Kind::Keep;
    op.server_id = server_id;
    op.entry = entry;
    ops_.push_back(std::move(op));
}

void SideEffects::delete_secret(std::string_view entry) {
    KeyringOp op;
    op.kind = KeyringOp::Kind::Delete;
    op.entry = entry;
    ops_.push_back(std::move(op));
}

void SideEffects::defer(Deferred::Kind kind, std::string text) {
    deferred_.push_back({kind, std::move(text)});
}

void SideEffects::forget_proxy_of(sqlite::Connection& c, std::string_view server_id) {
    auto proxy = proxy_tunnel::stored_proxy(c, server_id);
    if (!proxy) return;
    if (auto ref = proxy->secret_ref()) defer(Deferred::Kind::ProxyPassword, *ref);
}

bool SideEffects::copied(std::string_view local_id) const {
    return std::find(copied_.begin(), copied_.end(), local_id) != copied_.end();
}

void SideEffects::attach_arrival(const EffectsMark& from, const Arrival& arrival) {
    for (std::size_t i = from.ops; i < ops_.size(); ++i)
        if (ops_[i].kind == KeyringOp::Kind::Store) ops_[i].arrival = arrival;
}

bool SideEffects::stores_since(const EffectsMark& from) const {
    for (std::size_t i = from.ops; i < ops_.size(); ++i)
        if (ops_[i].kind == KeyringOp::Kind::Store) return true;
    return false;
}

KeyringWork SideEffects::committed(sqlite::Connection& c, const fs::path& keys_dir) && {
    std::vector<KeyringOp> ops = std::move(ops_);
    auto queue_delete = [&](std::string entry) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Delete;
        op.entry = std::move(entry);
        ops.push_back(std::move(op));
    };
    for (const auto& d : deferred_) {
        switch (d.kind) {
            case Deferred::Kind::ServerEntry: {
                auto used = server_entry_used(c, d.text);
                if (!used)
                    warn_cleanup(used.error());
                else if (!*used)
                    queue_delete(models::server_secret_ref(d.text));
                break;
            }
            case Deferred::Kind::KeyringEntry: {
                auto named = entry_named(c, d.text);
                if (!named)
                    warn_cleanup(named.error());
                else if (!*named)
                    queue_delete(d.text);
                break;
            }
            case Deferred::Kind::ProxyPassword: {
                auto refs = proxy_tunnel::secret_refs(c);
                if (!refs)
                    warn_cleanup(refs.error());
                else if (std::find(refs->begin(), refs->end(), d.text) == refs->end())
                    queue_delete(d.text);
                break;
            }
            case Deferred::Kind::KeyFile: {
                const std::string path = utf8::to_lossy(d.text);
                auto unused = key_file_unused(c, path);
                if (!unused) {
                    warn_cleanup(unused.error());
                } else if (*unused) {
                    if (auto st = sync_keys::remove_key_file(keys_dir, fs::path(d.text)); !st)
                        warn_cleanup(st.error());
                }
                break;
            }
        }
    }
    std::optional<KeyringWork::Counts> counts;
    if (auto borrowers = borrowed_entries(c)) {
        counts.emplace();
        for (const auto& b : *borrowers)
            ++(*counts)[b.entry];
    } else {
        startup_report::warn(
            fmt::format("sync could not read which passwords conflict copies still use: {}",
                        borrowers.error().display()));
    }
    undo_.clear();
    deferred_.clear();
    copied_.clear();
    return KeyringWork(std::move(ops), std::move(counts));
}

void SideEffects::rollback_to(const fs::path& keys_dir, const EffectsMark& mark) {
    if (deferred_.size() > mark.deferred) deferred_.resize(mark.deferred);
    if (ops_.size() > mark.ops)
        ops_.erase(ops_.begin() + static_cast<std::ptrdiff_t>(mark.ops), ops_.end());
    if (copied_.size() > mark.copied) copied_.resize(mark.copied);
    while (undo_.size() > mark.undo) {
        UndoKeyFile record = std::move(undo_.back());
        undo_.pop_back();
        Status st;
        if (!record.previous) {
            st = sync_keys::remove_key_file(keys_dir, record.path);
        } else {
            auto written = sync_keys::write_key_file(
                keys_dir, record.item_id, record.previous->label, record.previous->private_key,
                record.previous->public_key);
            if (!written) st = std::unexpected(std::move(written.error()));
            vault_crypto::wipe(record.previous->private_key.data(),
                               record.previous->private_key.size());
        }
        if (!st)
            startup_report::warn(
                fmt::format("sync could not undo a key file change: {}", st.error().display()));
    }
}

}  // namespace klv::sync_local
