#include "terminal/engine/stream_redactor.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vault_crypto/vault_crypto.hpp"

namespace klv {

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
    const auto at = haystack.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::string replace_all(std::string_view buffer, std::string_view needle) {
    if (needle.empty()) return std::string(buffer);
    std::string out;
    out.reserve(buffer.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = buffer.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(buffer.substr(pos, hit - pos));
        out.append(kSecretMask);
        pos = hit + needle.size();
    }
    out.append(buffer.substr(pos));
    return out;
}

StreamRedactor::StreamRedactor(std::optional<std::string_view> secret) {
    if (secret && secret->size() >= 4) secret_.emplace(*secret);
}

StreamRedactor::~StreamRedactor() {
    if (secret_) vault_crypto::wipe(secret_->data(), secret_->capacity());
    vault_crypto::wipe(pending_.data(), pending_.capacity());
}

std::string StreamRedactor::push(std::string_view chunk) {
    if (!secret_) return std::string(chunk);
    const std::string_view secret = *secret_;
    std::size_t k = std::exchange(shown_, 0);

    std::string work;
    work.reserve(k + pending_.size() + chunk.size());
    work.append(secret.substr(0, k)).append(pending_).append(chunk);
    vault_crypto::wipe(pending_.data(), pending_.capacity());
    pending_.clear();

    // The secret began in bytes the page already has: what is left of it becomes the mask.
    if (const auto at = find_bytes(work, secret); at && *at < k) {
        std::string rest = work.substr(*at + secret.size());
        work.assign(kSecretMask);
        work.append(rest);
        k = 0;
    }
    std::string b = replace_all(std::string_view(work).substr(k), secret);

    // The longest end of (shown bytes + b) that could begin the secret.
    const std::size_t total = k + b.size();
    auto tail_byte = [&](std::size_t i) {  // byte i of (first k of work) + b
        return i < k ? work[i] : b[i - k];
    };
    std::size_t h = std::min(secret.size() - 1, total);
    for (; h > 0; --h) {
        bool match = true;
        for (std::size_t j = 0; j < h; ++j) {
            if (tail_byte(total - h + j) != secret[j]) {
                match = false;
                break;
            }
        }
        if (match) break;
    }

    std::string out;
    if (h > b.size()) {
        pending_ = std::move(b);
        shown_ = h - pending_.size();
    } else {
        pending_.assign(b, b.size() - h, h);
        out.assign(b, 0, b.size() - h);
    }
    vault_crypto::wipe(work.data(), work.capacity());
    return out;
}

std::string StreamRedactor::flush_timed() {
    shown_ += pending_.size();
    return std::exchange(pending_, {});
}

std::string StreamRedactor::flush_final() {
    std::string held = std::exchange(pending_, {});
    shown_ = 0;
    if (!secret_) return held;
    return replace_all(held, *secret_);
}

}  // namespace klv
