#include "vault_crypto/payload.hpp"

#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::vault_crypto::payload {
namespace {

constexpr std::string_view kItemId = "payload";
constexpr std::uint32_t kEpoch = 1;
constexpr std::uint64_t kSequence = 1;

wrap::VaultKeyContext key_context(const std::string& scope, const PayloadContext& context) {
    return {scope, context.recipient_id, context.sender_id, kEpoch};
}

}  // namespace

CryptoResult<std::string> PayloadContext::scope() const {
    if (kind.empty() || id.empty() || kind.find(':') != std::string::npos)
        return crypto_fail(VaultCryptoError::InvalidInput);
    std::string out = "payload:" + kind + ":" + id;
    if (out.size() > kMaxScopeLen) return crypto_fail(VaultCryptoError::InvalidInput);
    return out;
}

CryptoResult<Bytes> seal_payload(const keys::AccountKeyPair& sender, KeyView recipient_public,
                                 const PayloadContext& context, ByteView message) {
    auto scope = context.scope();
    if (!scope) return std::unexpected(scope.error());
    auto content_key = random_bytes<kKeyLen>();
    if (!content_key) return std::unexpected(content_key.error());
    auto sealed_key =
        wrap::seal_vault_key(sender, recipient_public, key_context(*scope, context), *content_key);
    if (!sealed_key) return std::unexpected(sealed_key.error());
    auto item = item::seal_item(*content_key, *scope, kItemId, kEpoch, kSequence, message);
    if (!item) return std::unexpected(item.error());
    Bytes out;
    out.reserve(sealed_key->size() + item->size());
    out.insert(out.end(), sealed_key->begin(), sealed_key->end());
    out.insert(out.end(), item->begin(), item->end());
    return out;
}

CryptoResult<SecretBytes> open_payload(const keys::AccountKeyPair& recipient, KeyView sender_public,
                                       const PayloadContext& context, ByteView sealed) {
    auto scope = context.scope();
    if (!scope) return std::unexpected(scope.error());
    if (sealed.size() <= wrap::kSealedVaultKeyLen)
        return crypto_fail(VaultCryptoError::DecryptionFailed);
    auto content_key = wrap::open_vault_key(recipient, sender_public, key_context(*scope, context),
                                            sealed.first(wrap::kSealedVaultKeyLen));
    if (!content_key) return std::unexpected(content_key.error());
    auto opened = item::open_item(*content_key, *scope, kItemId, kEpoch,
                                  sealed.subspan(wrap::kSealedVaultKeyLen));
    if (!opened) return std::unexpected(opened.error());
    // Only the current format with the one sequence number a payload is sealed with; the
    // refused message wipes itself as `opened` goes.
    if (opened->sequence != kSequence) return crypto_fail(VaultCryptoError::DecryptionFailed);
    return std::move(opened->data);
}

}  // namespace klv::vault_crypto::payload
