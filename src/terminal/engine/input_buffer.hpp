#pragma once
// The one buffer type of typed terminal input (decoded page input, queued input, an auto-typed
// password): its bytes, the unused room and a short string's inline store included, are
// overwritten with zeros before the memory is released or reused.

#include <cstddef>
#include <string_view>
#include <utility>

#include "vault_crypto/vault_crypto.hpp"

namespace klv {

class InputBuffer {
  public:
    InputBuffer() = default;
    explicit InputBuffer(std::string_view bytes) : text_(bytes) {}
    explicit InputBuffer(vault_crypto::SecretString text) : text_(std::move(text)) {}
    InputBuffer(InputBuffer&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    InputBuffer& operator=(InputBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() { wipe(); }

    // Zeroes every byte held, including the room past the end, and leaves the buffer empty.
    void wipe() noexcept {
        vault_crypto::wipe(text_.data(), text_.capacity());
        text_.clear();
    }

    vault_crypto::SecretString& text() { return text_; }
    std::string_view view() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

  private:
    vault_crypto::SecretString text_;
};

}  // namespace klv
