#include "sync/apply/keyring_work.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "models/server.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/local/export.hpp"

namespace klv::sync_local {

Error DeviceError::wrap(Error cause) {
    if (is_device_error(cause)) return cause;
    // One link carries the whole text, so what users and the failure list see is unchanged.
    return Error(cause.display(), std::string(kDeviceErrorDomain), 0);
}

std::string DeviceError::debug(const Error& e) {
    std::string inner;
    for (const auto& link : e.chain()) {
        if (!inner.empty()) inner += ", ";
        inner += fmt::format("{{message: {:?}, domain: {:?}, code: {}}}", link.message, link.domain,
                             link.code);
    }
    return fmt::format("DeviceError([{}])", inner);
}

bool is_device_error(const Error& e) {
    return e.find(kDeviceErrorDomain) != nullptr;
}

HeldSecret& HeldSecret::operator=(HeldSecret&& other) noexcept {
    if (this != &other) {
        clear();
        text_ = std::move(other.text_);
        other.clear();
    }
    return *this;
}

void HeldSecret::clear() {
    vault_crypto::wipe(text_.data(), text_.size());
    text_.clear();
}

KeyringWork KeyringWork::deletions(const std::vector<std::string>& entries) {
    std::vector<KeyringOp> ops;
    for (const auto& entry : entries) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Delete;
        op.entry = entry;
        ops.push_back(std::move(op));
    }
    return KeyringWork(std::move(ops), Counts{});
}

KeyringWork KeyringWork::keeps(const std::vector<Borrowing>& borrowers) {
    std::vector<KeyringOp> ops;
    Counts counts;
    for (const auto& b : borrowers) {
        KeyringOp op;
        op.kind = KeyringOp::Kind::Keep;
        op.server_id = b.server_id;
        op.entry = b.entry;
        ops.push_back(std::move(op));
        ++counts[b.entry];
    }
    return KeyringWork(std::move(ops), std::move(counts));
}

bool KeyringWork::is_lent(std::string_view entry) const {
    if (!counts_) return true;
    auto at = counts_->find(entry);
    return at != counts_->end() && at->second > 0;
}

KeyringOutcome KeyringWork::run(const sync_secrets::SecretStore& secrets) && {
    KeyringOutcome out;
    for (auto& op : ops_) {
        switch (op.kind) {
            case KeyringOp::Kind::Keep: {
                auto kept =
                    keep_password(secrets, op.entry, models::server_secret_ref(op.server_id));
                if (!kept) {
                    // The entry's count stays, so a later store into it is refused.
                    note_waiting(op.server_id, kept.error());
                    break;
                }
                if (counts_) {
                    if (auto at = counts_->find(op.entry); at != counts_->end() && at->second > 0)
                        --at->second;
                }
                note_waiting(op.server_id, std::nullopt);
                out.kept.push_back({op.server_id, op.entry, *kept});
                break;
            }
            case KeyringOp::Kind::Delete: {
                if (is_lent(op.entry)) break;
                if (auto st = secrets.remove(op.entry); !st)
                    startup_report::warn(fmt::format("sync could not remove a keyring entry: {}",
                                                     st.error().display()));
                break;
            }
            case KeyringOp::Kind::Store: {
                Status st = is_lent(op.entry) ? Status(fail(std::string(kLentEntry)))
                                              : secrets.set(op.entry, op.secret.view());
                op.secret.clear();
                if (st) {
                    if (op.arrival) out.stored.push_back(std::move(*op.arrival));
                } else if (op.arrival) {
                    out.failed.emplace_back(std::move(*op.arrival),
                                            redaction::redact(st.error().display()));
                } else {
                    startup_report::warn(
                        fmt::format("sync could not store a password: {}", st.error().display()));
                }
                break;
            }
        }
    }
    ops_.clear();
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> unsynced_passwords(
    sqlite::Connection& c, const std::vector<std::string>& server_ids) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& id : server_ids)
        out.emplace_back(id, KLV_TRY(password_entry(c, id)));
    return out;
}

}  // namespace klv::sync_local
