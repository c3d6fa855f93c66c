#pragma once
// Sealed payloads: one-shot messages from one account to another without a shared vault. A
// fresh content key is sealed like a vault key, and the message is a sealed item under it.

#include <string>

#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::payload {

inline constexpr std::size_t kMaxScopeLen = 256;

struct PayloadContext {
    std::string kind;          // not empty, no ":"; the purpose, e.g. "push-alert"
    std::string id;            // not empty; what the payload is about
    std::string recipient_id;  // 1 to 256 bytes
    std::string sender_id;     // 1 to 256 bytes

    // "payload:" + kind + ":" + id, at most 256 bytes; InvalidInput otherwise.
    CryptoResult<std::string> scope() const;
};

// The 105-byte sealed content key followed by the version-2 item of the message.
CryptoResult<Bytes> seal_payload(const keys::AccountKeyPair& sender, KeyView recipient_public,
                                 const PayloadContext& context, ByteView message);
CryptoResult<SecretBytes> open_payload(const keys::AccountKeyPair& recipient, KeyView sender_public,
                                       const PayloadContext& context, ByteView sealed);

}  // namespace klv::vault_crypto::payload
