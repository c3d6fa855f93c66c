#include "account/sync_account/keys.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "vault_crypto/recovery.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::sync_account {
namespace {

namespace vc = vault_crypto;
using vc::Key32;

EngineError security(std::string reason) {
    return EngineError::stopped(std::move(reason));
}
EngineError wrong_secret() {
    return EngineError::of(EngineError::Kind::WrongSecret);
}
EngineError unexpected(std::string detail) {
    return EngineError::sync(SyncError::unexpected(std::move(detail)));
}

// The first 8 bytes of a fresh random UUID, little-endian.
std::uint64_t draw64() {
    const std::string id = uuid_v4();
    std::uint64_t value = 0;
    int byte = 0;
    int half = -1;
    for (char c : id) {
        if (c == '-') continue;
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        if (half < 0) {
            half = digit;
            continue;
        }
        value |= static_cast<std::uint64_t>((half << 4) | digit) << (8 * byte);
        half = -1;
        if (++byte == 8) break;
    }
    return value;
}

}  // namespace

std::mutex& DERIVATION() {
    static std::mutex m;
    return m;
}

EngineResult<PassphraseWrap> wrap_with_passphrase(std::string_view user_id,
                                                  const AccountKeyPair& pair,
                                                  std::string_view passphrase,
                                                  const vc::passphrase::Argon2Params& cost) {
    auto params = vc::passphrase::Argon2Params::generate();
    if (!params) return std::unexpected(security("no randomness"));
    params->memory_kib = cost.memory_kib;
    params->iterations = cost.iterations;
    params->parallelism = cost.parallelism;
    auto kek = vc::passphrase::derive_passphrase_kek(passphrase, *params);
    if (!kek) return std::unexpected(security("the passphrase key could not be derived"));
    auto wrapped = vc::wrap::wrap_account_key(*kek, user_id, pair.secret);
    if (!wrapped) return std::unexpected(security("the account key could not be wrapped"));
    return PassphraseWrap{std::move(*wrapped), *params};
}

EngineResult<PassphraseWrap> wrap_with_passphrase(std::string_view user_id,
                                                  const AccountKeyPair& pair,
                                                  std::string_view passphrase) {
    return wrap_with_passphrase(user_id, pair, passphrase, vc::passphrase::Argon2Params{});
}

EngineResult<RecoveryWrap> wrap_with_new_recovery(std::string_view user_id,
                                                  const AccountKeyPair& pair) {
    auto secret = vc::random_bytes<32>();
    if (!secret) return std::unexpected(security("no randomness"));
    const Key32 kek = vc::recovery::recovery_kek(*secret);
    auto wrapped = vc::wrap::wrap_account_key(kek, user_id, pair.secret);
    if (!wrapped) return std::unexpected(security("the account key could not be wrapped"));
    return RecoveryWrap{std::move(*wrapped), std::move(*secret)};
}

EngineResult<AccountKeyPair> unwrap_account(const sync_client::AccountKeyRecord& record,
                                            std::string_view user_id, const UnlockSecret& secret) {
    std::expected<AccountKeyPair, vc::VaultCryptoError> opened =
        std::unexpected(vc::VaultCryptoError::DecryptionFailed);
    if (secret.kind == UnlockSecret::Kind::RecoveryKey) {
        auto key = vc::recovery::RecoveryKey::parse(secret.text);
        if (!key) return std::unexpected(wrong_secret());
        const Key32 kek = vc::recovery::recovery_kek(key->secret);
        opened = vc::wrap::unwrap_account_key(kek, user_id, record.wrapped_by_recovery);
    } else {
        const auto& p = record.argon2_params;
        if (p.algorithm != "argon2id" || p.version != 19)
            return std::unexpected(unexpected("unsupported key-derivation algorithm"));
        auto salt = sync_client::decode(p.salt);
        if (!salt) return std::unexpected(EngineError::sync(std::move(salt.error())));
        if (salt->size() != 16)
            return std::unexpected(unexpected("unsupported key-derivation salt"));
        if (p.memory_kib < kMinMemoryKib || p.memory_kib > kMaxMemoryKib || p.iterations < 3 ||
            p.iterations > 6 || p.parallelism < 1 || p.parallelism > 4)
            return std::unexpected(unexpected("key-derivation parameters are out of range"));
        vc::passphrase::Argon2Params params;
        std::copy(salt->begin(), salt->end(), params.salt.begin());
        params.memory_kib = p.memory_kib;
        params.iterations = p.iterations;
        params.parallelism = p.parallelism;
        auto kek = vc::passphrase::derive_passphrase_kek(secret.text, params);
        if (!kek) return std::unexpected(wrong_secret());
        opened = vc::wrap::unwrap_account_key(*kek, user_id, record.wrapped_by_passphrase);
    }
    if (!opened) return std::unexpected(wrong_secret());
    if (record.public_key.size() != 32 ||
        !std::equal(opened->public_key.begin(), opened->public_key.end(),
                    record.public_key.begin()))
        return std::unexpected(
            security("the unwrapped account key does not match the server's public key"));
    return std::move(*opened);
}

GroupPositions confirmation_groups() {
    std::uint64_t r1 = draw64();
    while (r1 > 18446744073709551613ull)
        r1 = draw64();
    const auto a = static_cast<std::uint32_t>(r1 % 14);
    std::uint64_t r2 = draw64();
    while (r2 > 18446744073709551612ull)
        r2 = draw64();
    const auto j = static_cast<std::uint32_t>(r2 % 13);
    const std::uint32_t b = j >= a ? j + 1 : j;
    return {std::min(a, b), std::max(a, b)};
}

std::string normalize_group(std::string_view typed) {
    std::string out;
    for (std::size_t i = 0; i < typed.size();) {
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(typed, i, length);
        const std::string_view raw = typed.substr(i, length);
        i += length;
        if (c == '-' || utf8::is_white_space(c)) continue;
        char32_t m = c >= 'a' && c <= 'z' ? c - 32 : c;
        if (m == 'I' || m == 'L') m = '1';
        if (m == 'O') m = '0';
        if (m < 0x80)
            out.push_back(static_cast<char>(m));
        else
            out.append(raw);
    }
    return out;
}

bool groups_match(std::string_view recovery_key, const GroupPositions& positions,
                  const std::vector<std::string>& answers) {
    if (answers.size() != 2) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = recovery_key.find('-', start);
        parts.push_back(recovery_key.substr(start, dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() != 14) return false;
    for (std::size_t k = 0; k < 2; ++k) {
        const std::uint32_t p = positions[k];
        const std::string answer = normalize_group(answers[k]);
        if (answer.size() != 4 || p > 13) return false;
        const std::string_view part = parts[p];
        if (part.size() != 4 || part != answer) return false;
    }
    return true;
}

std::string mismatch_message(const GroupPositions& positions) {
    return fmt::format("Those are not groups {} and {} of your recovery key.", positions[0] + 1,
                       positions[1] + 1);
}

EngineResult<sync_client::AccountKeyRecord> fetch_account_key(const SyncClient& client) {
    auto record = client.get_account_key();
    if (!record) return std::unexpected(EngineError::sync(std::move(record.error())));
    if (!*record) return std::unexpected(EngineError::of(EngineError::Kind::NotSetUp));
    return std::move(**record);
}

std::expected<void, SyncError> store_rewrap(const SyncClient& client,
                                            const sync_client::AccountKeyWrite& write) {
    auto stored = client.put_account_key(write);
    if (stored) return {};
    if (stored.error().kind == SyncError::Kind::Conflict &&
        stored.error().code == "key_version_conflict")
        return std::unexpected(SyncError{.kind = SyncError::Kind::Refused,
                                         .message = "The sync key changed on another device; "
                                                    "try again."});
    return std::unexpected(std::move(stored.error()));
}

sync_client::AccountKeyWrite write_of(const sync_client::AccountKeyRecord& record) {
    return sync_client::AccountKeyWrite{
        .key_version = record.key_version,
        .public_key = sync_client::encode(record.public_key),
        .wrapped_by_passphrase = sync_client::encode(record.wrapped_by_passphrase),
        .argon2_params = record.argon2_params,
        .wrapped_by_recovery = sync_client::encode(record.wrapped_by_recovery)};
}

}  // namespace klv::sync_account
