#include "inventory/backup/file_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "models/record.hpp"
#include "store/redaction/redaction.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::workspace_backup {

namespace vc = vault_crypto;

namespace {

constexpr std::string_view kTooLarge = "workspace backup exceeds the 128 MiB safety limit";
constexpr std::string_view kShortPassphrase =
    "backup passphrase must contain at least 10 characters";
constexpr std::string_view kUnsupported = "not a supported Kelvantrim encrypted backup";
constexpr std::string_view kEnvelopeCorrupted = "backup envelope is corrupted";
constexpr std::string_view kContextLabel = "klv-backup-v1";
constexpr std::uint8_t kFormatByte = 0x01;
constexpr std::size_t kParamsLen = 28;
constexpr std::size_t kParamsAt = 1;                         // in the body
constexpr std::size_t kNonceAt = kParamsAt + kParamsLen;     // 29 in the body, 49 in the file
constexpr std::size_t kSealedAt = kNonceAt + vc::kNonceLen;  // 53 in the body, 73 in the file
constexpr std::size_t kMinBodyV3 = kSealedAt + vc::kTagLen;  // 69

std::mutex& derivation_mutex() {
    static std::mutex m;
    return m;
}
testing::Derivation& derivation_override() {
    static testing::Derivation d;
    return d;
}

vc::CryptoResult<vc::Key32> derive(std::string_view passphrase,
                                   const vc::passphrase::Argon2Params& params) {
    testing::Derivation replaced;
    {
        std::lock_guard lock(derivation_mutex());
        replaced = derivation_override();
    }
    if (replaced) return replaced(passphrase, params);
    return vc::passphrase::derive_passphrase_kek(passphrase, params);
}

Error os_error(int code) {
    return Error(std::strerror(code), "errno", code);
}

std::array<std::uint8_t, kParamsLen> parameter_block(const vc::passphrase::Argon2Params& p) {
    std::array<std::uint8_t, kParamsLen> out{};
    vc::put_be32(out.data(), p.memory_kib);
    vc::put_be32(out.data() + 4, p.iterations);
    vc::put_be32(out.data() + 8, p.parallelism);
    std::copy(p.salt.begin(), p.salt.end(), out.begin() + 12);
    return out;
}

vc::CryptoResult<vc::Bytes> associated_data(vc::ByteView block) {
    const std::uint8_t format = kFormatByte;
    return vc::encode_context({vc::bytes_of(kContextLabel), vc::ByteView(&format, 1), block});
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// URL-safe Base64 without padding, through the standard decoder: "+", "/" and "=" are not of
// this alphabet and are refused before the translation.
std::optional<std::vector<std::uint8_t>> decode_url_safe(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    return base64::decode(standard, false);
}

Result<vc::SecretBytes> open_v3(vc::ByteView body, std::string_view passphrase) {
    if (body.empty()) return std::unexpected(crypto_error(vc::VaultCryptoError::DecryptionFailed));
    if (body[0] != kFormatByte)
        return std::unexpected(crypto_error(vc::VaultCryptoError::UnsupportedVersion));
    if (body.size() < kMinBodyV3)
        return std::unexpected(crypto_error(vc::VaultCryptoError::DecryptionFailed));
    const auto block = body.subspan(kParamsAt, kParamsLen);
    vc::passphrase::Argon2Params params;
    params.memory_kib = vc::get_be32(block.data());
    params.iterations = vc::get_be32(block.data() + 4);
    params.parallelism = vc::get_be32(block.data() + 8);
    std::copy(block.begin() + 12, block.end(), params.salt.begin());
    if (params.memory_kib < kMinMemoryKib || params.memory_kib > kMaxMemoryKib ||
        params.iterations < kMinIterations || params.iterations > kMaxIterations ||
        params.parallelism < kMinLanes || params.parallelism > kMaxLanes)
        return std::unexpected(crypto_error(vc::VaultCryptoError::InvalidKdfParameters));
    auto key = derive(passphrase, params);
    if (!key) return std::unexpected(crypto_error(key.error()));
    auto ad = associated_data(block);
    if (!ad) return std::unexpected(crypto_error(ad.error()));
    const vc::NonceView nonce(body.data() + kNonceAt, vc::kNonceLen);
    auto opened = vc::aead_open(*key, nonce, *ad, body.subspan(kSealedAt));
    key->clear();
    if (!opened) return std::unexpected(crypto_error(opened.error()));
    return std::move(*opened);
}

}  // namespace

}  // namespace klv::workspace_backup

namespace klv::workspace_backup::detail {
// The version 2 envelope as it stands in the file.
struct EnvelopeV2 {
    std::uint8_t version = 0;
    std::string auth_salt;
    std::string ciphertext;
    std::string signature;
};
}  // namespace klv::workspace_backup::detail

template <>
struct klv::records::Schema<klv::workspace_backup::detail::EnvelopeV2> {
    using R = klv::workspace_backup::detail::EnvelopeV2;
    static constexpr std::string_view name = "AuthenticatedEnvelopeV2";
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("version", &R::version, kRequired),
                                              field("auth_salt", &R::auth_salt, kRequired),
                                              field("ciphertext", &R::ciphertext, kRequired),
                                              field("signature", &R::signature, kRequired)};
};

namespace klv::workspace_backup {

Error crypto_error(vc::VaultCryptoError kind) {
    switch (kind) {
        case vc::VaultCryptoError::DecryptionFailed:
        case vc::VaultCryptoError::UnsupportedVersion:
        case vc::VaultCryptoError::InvalidKdfParameters:
            return Error(std::string(kCorrupted));
        default:
            return Error("backup encryption failed: " + std::string(vc::message(kind)));
    }
}

Result<vc::SecretBytes> open_openssl_text(std::string_view text, std::string_view passphrase) {
    const auto corrupted = [] { return std::unexpected(Error(std::string(kCorrupted))); };
    auto decoded = base64::decode(trimmed(text), true);
    if (!decoded) return corrupted();
    const auto& raw = *decoded;
    constexpr std::string_view kMagic = "Salted__";
    if (raw.size() < 32 || raw.size() % 16 != 0 ||
        !std::equal(kMagic.begin(), kMagic.end(), raw.begin()))
        return corrupted();
    const vc::ByteView salt(raw.data() + 8, 8);
    auto derived = vc::pbkdf2_hmac_sha256(vc::bytes_of(passphrase), salt, kV1Iterations, 48);
    if (!derived) return corrupted();
    const vc::KeyView key(derived->data(), 32);
    const std::span<const std::uint8_t, 16> iv(derived->data() + 32, 16);
    auto plain = vc::aes256_cbc_decrypt(key, iv, vc::ByteView(raw.data() + 16, raw.size() - 16));
    // The derived bytes wipe themselves when `derived` goes; a refused plaintext is wiped by the
    // decryption itself.
    if (!plain) return corrupted();
    return std::move(*plain);
}

Result<vc::SecretBytes> decode_v2(std::string_view body, std::string_view passphrase) {
    auto envelope = records::read<detail::EnvelopeV2>(body);
    if (!envelope) return fail(std::string(kEnvelopeCorrupted));
    if (envelope->version != 2) return fail("unsupported Kelvantrim backup envelope version");
    auto salt = decode_url_safe(envelope->auth_salt);
    if (!salt) return fail(std::string(kEnvelopeCorrupted));
    auto signature = decode_url_safe(envelope->signature);
    if (!signature || signature->size() != 64) return fail(std::string(kEnvelopeCorrupted));
    if (salt->size() < 16) return fail("backup authentication salt is invalid");
    auto seed = vc::argon2id(vc::bytes_of(passphrase), *salt,
                             vc::Argon2Cost{kV2MemoryKib, kV2Iterations, kV2Lanes}, 32);
    if (!seed)
        return fail("failed to derive backup authentication key: " +
                    std::string(vc::message(seed.error())));
    const vc::PublicKey public_key = vc::ed25519_public_from_seed(vc::KeyView(seed->data(), 32));
    seed->clear();
    seed->shrink_to_fit();
    vc::Bytes message;
    message.reserve(kV2SignatureLabel.size() + salt->size() + envelope->ciphertext.size());
    message.insert(message.end(), kV2SignatureLabel.begin(), kV2SignatureLabel.end());
    message.insert(message.end(), salt->begin(), salt->end());
    message.insert(message.end(), envelope->ciphertext.begin(), envelope->ciphertext.end());
    if (!vc::ed25519_verify(public_key, message,
                            std::span<const std::uint8_t, 64>(signature->data(), 64)))
        return fail("backup passphrase is incorrect or the backup failed authentication");
    return open_openssl_text(envelope->ciphertext, passphrase);
}

Result<WorkspaceBackup> decode_encrypted(const std::filesystem::path& path,
                                         std::string_view passphrase, unsigned* container,
                                         std::vector<std::string>* plan_hashes) {
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.get() < 0)
        return std::unexpected(Error::from_errno("failed to open workspace backup", errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return fail(std::string(kTooLarge));
    // The reader stops one byte past the limit, so a file that grows after the check is refused.
    vc::Bytes raw(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, kMaxFileBytes + 1)));
    std::size_t got = 0;
    for (;;) {
        if (got == raw.size()) {
            if (got > kMaxFileBytes) break;
            raw.resize(std::min<std::size_t>(raw.size() * 2 + 4096, kMaxFileBytes + 1));
        }
        const ssize_t n = ::read(file.get(), raw.data() + got, raw.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxFileBytes) return fail(std::string(kTooLarge));
    raw.resize(got);
    file.reset();

    if (passphrase.size() < kMinPassphraseBytes) return fail(std::string(kShortPassphrase));
    redaction::register_secret(passphrase);

    if (raw.size() < kHeaderLen) return fail(std::string(kUnsupported));
    const std::string_view header(reinterpret_cast<const char*>(raw.data()), kHeaderLen);
    const vc::ByteView body(raw.data() + kHeaderLen, raw.size() - kHeaderLen);
    const std::string_view body_text(reinterpret_cast<const char*>(body.data()), body.size());
    Result<vc::SecretBytes> document = fail(std::string(kUnsupported));
    unsigned version = 0;
    if (header == kHeaderV3) {
        version = 3;
        document = open_v3(body, passphrase);
    } else if (header == kHeaderV2) {
        version = 2;
        document = decode_v2(body_text, passphrase);
    } else if (header == kHeaderV1) {
        version = 1;
        document = open_openssl_text(body_text, passphrase);
    }
    if (container) *container = version;
    if (!document) return std::unexpected(document.error());
    auto read = read_document(*document);
    if (!read) return std::unexpected(read.error());
    if (auto refused = validate_backup(*read, plan_hashes)) return fail(*refused);
    return std::move(*read);
}

namespace {

// Version 3's parameters and the key derived from them, before any document is at hand.
struct SealingKey {
    std::array<std::uint8_t, kParamsLen> block{};
    vc::Key32 key{};
};

Result<SealingKey> sealing_key(std::string_view passphrase) {
    auto params = vc::passphrase::Argon2Params::generate();
    if (!params) return std::unexpected(crypto_error(params.error()));
    SealingKey out;
    out.block = parameter_block(*params);
    auto key = derive(passphrase, *params);
    if (!key) return std::unexpected(crypto_error(key.error()));
    out.key = std::move(*key);
    return out;
}

Status seal_with(const SealingKey& sealing, std::span<std::uint8_t> file) {
    if (file.size() < kHeaderLen + kSealedAt + vc::kTagLen)
        return std::unexpected(crypto_error(vc::VaultCryptoError::InvalidInput));
    auto nonce = vc::random_bytes<vc::kNonceLen>();
    if (!nonce) return std::unexpected(crypto_error(nonce.error()));
    auto ad = associated_data(sealing.block);
    if (!ad) return std::unexpected(crypto_error(ad.error()));
    // The header, then the body as vc::assemble lays it out (the format byte, the parameters,
    // the nonce, the sealed document), the document sealed where it stands.
    auto sealed =
        vc::aead_seal_in_place(sealing.key, *nonce, *ad, file.subspan(kHeaderLen + kSealedAt));
    if (!sealed) return std::unexpected(crypto_error(sealed.error()));
    std::uint8_t* at = std::copy(kHeaderV3.begin(), kHeaderV3.end(), file.data());
    *at++ = kFormatByte;
    at = std::copy(sealing.block.begin(), sealing.block.end(), at);
    std::copy(nonce->begin(), nonce->end(), at);
    nonce->clear();
    return {};
}

}  // namespace

Status WorkspaceBackup::write_encrypted(const std::filesystem::path& destination,
                                        std::string_view passphrase) const {
    if (passphrase.size() < kMinPassphraseBytes) return fail(std::string(kShortPassphrase));
    redaction::register_secret(passphrase);
    // The key first: Argon2id's memory is given back before the document's text is written,
    // so the two are never held at once.
    const auto sealing = KLV_TRY(sealing_key(passphrase));
    // The file in one buffer: the room for the header and the body's leading fields, the
    // document written after them, the room for the tag; sealed in place, so the document's
    // bytes are written once and never copied.
    DocumentBuffer buffer;
    buffer.resize(kHeaderLen + kSealedAt);
    write_document(buffer, *this);
    buffer.resize(buffer.size() + vc::kTagLen);
    const std::span<std::uint8_t> file(reinterpret_cast<std::uint8_t*>(buffer.data()),
                                       buffer.size());
    KLV_TRY(seal_with(sealing, file));
    if (file.size() > kMaxFileBytes) return fail("backup is larger than the 128 MiB limit");

    const auto name = destination.filename();
    if (name.empty() || name == ".." || name == ".")
        return fail("backup destination must include a file name");
    const auto folder = destination.parent_path();
    const std::string temp_name = "." + utf8::to_lossy(name.string()) + "." + uuid_v4() + ".tmp";
    const auto temp = folder.empty() ? std::filesystem::path(temp_name) : folder / temp_name;

    UniqueFd out{::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)};
    if (out.get() < 0) return std::unexpected(os_error(errno));
    const auto abandon = [&](int code) -> Status {
        out.reset();
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    };
    std::size_t written = 0;
    while (written < file.size()) {
        const ssize_t n = ::write(out.get(), file.data() + written, file.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0) return abandon(errno);
    if (const int code = out.close(); code != 0) return abandon(code);
    if (::rename(temp.c_str(), destination.c_str()) != 0) return abandon(errno);
    UniqueFd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return {};
}

namespace testing {
void set_derivation(Derivation derivation) {
    std::lock_guard lock(derivation_mutex());
    derivation_override() = std::move(derivation);
}
}  // namespace testing

}  // namespace klv::workspace_backup
