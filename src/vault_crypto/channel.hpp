#pragma once
// The remote desktop channel: each side makes a one-session X25519 key with a nonce, commits to
// both before revealing them, derives two directional record keys and a short verification
// code bound to the session, and then seals and opens records with counter nonces, so that
// records open only in the order they were sealed.

#include <array>
#include <cstdint>
#include <string_view>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::channel {

inline constexpr std::string_view kChannelLabel = "klv-connect/v2";
inline constexpr std::string_view kKeysLabel = "klv-connect/v2 keys";
inline constexpr std::string_view kCommitLabel = "klv-connect/v2 commit";
inline constexpr std::size_t kMaxSessionContext = 256;
inline constexpr std::uint32_t kCodeModulus = 100'000'000;

using Commitment = std::array<std::uint8_t, 32>;

// SHA-256("klv-connect/v2 commit" || public key || nonce).
Commitment commit(KeyView public_key, KeyView nonce);

// Proof that a call comes from a device of the callee's own account. Only the account's devices
// hold its secret key (the sync account key); the account service never sees it, so it can
// neither make a proof nor move one to a call with another commitment.
inline constexpr std::string_view kOwnAccountKeyLabel = "klv-connect/v2 own-account key";
inline constexpr std::string_view kOwnAccountProofLabel = "klv-connect/v2 own-account proof";
using OwnAccountProof = std::array<std::uint8_t, 32>;

// HKDF-SHA256 of the account's secret key, no salt, with kOwnAccountKeyLabel as info: a key
// used for nothing else, so a proof gives nothing about the account key itself.
Key32 own_account_key(KeyView account_secret);
// HMAC-SHA256(own-account key, kOwnAccountProofLabel || commitment).
OwnAccountProof own_account_proof(KeyView own_account_key, const Commitment& commitment);
// Whether the proof is the one of that key over that commitment, compared in constant time.
bool own_account_proof_holds(KeyView own_account_key, const Commitment& commitment,
                             const OwnAccountProof& proof);

// The sending half: seals with the counter as nonce and advances it.
struct RecordSealer {
    Key32 key;
    std::uint64_t counter = 0;

    // ChaCha20-Poly1305 ciphertext and tag; InvalidInput when the counter is at its end or the
    // plaintext is too long. A failed call changes nothing.
    CryptoResult<Bytes> seal(ByteView plaintext);
};

// The receiving half: opens the next record in order and advances its counter.
struct RecordOpener {
    Key32 key;
    std::uint64_t counter = 0;

    // DecryptionFailed when the counter is at its end, the record is shorter than its tag or
    // does not verify (a lost, repeated, reordered or altered record); the counter then stays.
    CryptoResult<SecretBytes> open(ByteView record);
};

struct ChannelKeys {
    RecordSealer sealer;
    RecordOpener opener;
    std::uint32_t code = 0;  // below 100,000,000, the same on both sides
};

struct EphemeralKey {
    Key32 secret;
    PublicKey public_key{};
    std::array<std::uint8_t, 32> nonce{};

    // A fresh secret, its public key and a fresh nonce, or RandomFailure.
    static CryptoResult<EphemeralKey> generate();

    // Consumes the key (its secret is wiped whatever the outcome). The side that answers an
    // incoming session passes initiator = false, the other side true. InvalidInput for a
    // session context of 0 or more than 256 bytes, UnusablePublicKey when the exchange gives
    // all zeros.
    CryptoResult<ChannelKeys> derive(bool initiator, KeyView peer_public,
                                     ByteView session_context) &&;
};

}  // namespace klv::vault_crypto::channel
