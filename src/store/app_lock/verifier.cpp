#include "store/app_lock/verifier.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/random.hpp"

namespace klv::app_lock {
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

bool equal_constant_time(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// The raw Argon2 output of the passphrase under the given parameters, or nothing when the hasher
// refuses them.
std::optional<std::vector<std::uint8_t>> hash_raw(const PhcHash& phc, std::string_view passphrase,
                                                  std::size_t out_len) {
    std::vector<std::uint8_t> out(out_len);
    std::vector<std::uint8_t> pwd(passphrase.begin(), passphrase.end());
    std::vector<std::uint8_t> salt = phc.salt;
    std::vector<std::uint8_t> ad = phc.data.value_or(std::vector<std::uint8_t>{});
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.empty() ? nullptr : pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.ad = ad.empty() ? nullptr : ad.data();
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = phc.iterations;
    ctx.m_cost = phc.memory_kib;
    ctx.lanes = phc.lanes;
    ctx.threads = 1;  // no unnamed helper threads; one lane in verifiers made here anyway
    ctx.version = phc.version;
    ctx.flags = ARGON2_FLAG_CLEAR_PASSWORD;
    const int rc = out_len > UINT32_MAX || passphrase.size() > UINT32_MAX
                       ? ARGON2_OUTPUT_TOO_LONG
                       : argon2_ctx(&ctx, phc.type);
    if (rc != ARGON2_OK) return std::nullopt;
    return out;
}

}  // namespace

std::optional<PhcHash> parse_phc(std::string_view text) {
    auto fields = split(text, '$');
    // "", id, [v=..], params, salt, hash
    if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
    if (!fields[0].empty()) return std::nullopt;
    PhcHash phc;
    if (fields[1] == "argon2id")
        phc.type = Argon2_id;
    else if (fields[1] == "argon2i")
        phc.type = Argon2_i;
    else if (fields[1] == "argon2d")
        phc.type = Argon2_d;
    else
        return std::nullopt;
    std::size_t next = 2;
    if (fields.size() == 6) {
        if (!fields[2].starts_with("v=")) return std::nullopt;
        auto version = parse_u32(fields[2].substr(2));
        if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13))
            return std::nullopt;
        phc.version = *version;
        next = 3;
    }
    bool have_m = false, have_t = false, have_p = false;
    for (std::string_view param : split(fields[next], ',')) {
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto key = param.substr(0, eq);
        const auto value = param.substr(eq + 1);
        auto number = [&](bool& seen, std::uint32_t& into) {
            if (seen) return false;
            auto n = parse_u32(value);
            if (!n) return false;
            seen = true;
            into = *n;
            return true;
        };
        auto bytes = [&](std::optional<std::vector<std::uint8_t>>& into) {
            if (into) return false;
            into = base64::decode(value, false);
            return into.has_value();
        };
        bool ok = false;
        if (key == "m")
            ok = number(have_m, phc.memory_kib);
        else if (key == "t")
            ok = number(have_t, phc.iterations);
        else if (key == "p")
            ok = number(have_p, phc.lanes);
        else if (key == "keyid")
            ok = bytes(phc.keyid);
        else if (key == "data")
            ok = bytes(phc.data);
        if (!ok) return std::nullopt;
    }
    if (!have_m || !have_t || !have_p) return std::nullopt;
    auto salt = base64::decode(fields[next + 1], false);
    auto hash = base64::decode(fields[next + 2], false);
    if (!salt || !hash || salt->empty() || hash->empty()) return std::nullopt;
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

std::string format_phc(const PhcHash& phc) {
    const char* id = phc.type == Argon2_id  ? "argon2id"
                     : phc.type == Argon2_i ? "argon2i"
                                            : "argon2d";
    std::string params = fmt::format("m={},t={},p={}", phc.memory_kib, phc.iterations, phc.lanes);
    if (phc.keyid)
        params += ",keyid=" + base64::encode(phc.keyid->data(), phc.keyid->size(), false);
    if (phc.data) params += ",data=" + base64::encode(phc.data->data(), phc.data->size(), false);
    return fmt::format("${}$v={}${}${}${}", id, phc.version, params,
                       base64::encode(phc.salt.data(), phc.salt.size(), false),
                       base64::encode(phc.hash.data(), phc.hash.size(), false));
}

bool verify_passphrase(const PhcHash& phc, std::string_view passphrase) {
    auto computed = hash_raw(phc, passphrase, phc.hash.size());
    return computed && equal_constant_time(*computed, phc.hash);
}

Result<std::string> derive_verifier(std::string_view passphrase) {
    PhcHash phc;
    phc.type = Argon2_id;
    phc.version = ARGON2_VERSION_13;
    phc.memory_kib = kVerifierMemoryKib;
    phc.iterations = kVerifierIterations;
    phc.lanes = kVerifierLanes;
    phc.salt.resize(kVerifierSaltLen);
    random_bytes(std::as_writable_bytes(std::span(phc.salt)));
    auto hash = hash_raw(phc, passphrase, kVerifierHashLen);
    if (!hash) return fail("the Argon2 hasher refused the passphrase");
    phc.hash = std::move(*hash);
    return format_phc(phc);
}

std::string sha256_b64(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return base64::encode(digest.data(), digest.size(), true);
}

}  // namespace klv::app_lock
