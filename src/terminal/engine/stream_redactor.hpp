#pragma once
// Masks one secret (a session's stored password) in a terminal's output, which arrives in
// chunks that may cut the secret anywhere. The end of a chunk that could begin the secret is
// held back until the next chunk, or until the output thread flushes it after a short silence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace klv {

// What every masked occurrence becomes, whatever the secret's length: six U+2022 BULLETs.
inline constexpr std::string_view kSecretMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The position of the first occurrence of `needle` (never empty) in `haystack`.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle);
// `buffer` with every occurrence of `needle`, found left to right without overlaps, replaced by
// the mask; an empty needle changes nothing.
std::string replace_all(std::string_view buffer, std::string_view needle);

class StreamRedactor {
  public:
    // A secret shorter than 4 bytes is not masked: everything passes unchanged.
    explicit StreamRedactor(std::optional<std::string_view> secret);
    ~StreamRedactor();
    StreamRedactor(const StreamRedactor&) = delete;
    StreamRedactor& operator=(const StreamRedactor&) = delete;

    bool masks() const { return secret_.has_value(); }
    // The bytes of `chunk` (and of what was held back) that may be shown now.
    std::string push(std::string_view chunk);
    // Whether bytes are held back.
    bool holding() const { return !pending_.empty(); }
    // After a silence: the held-back bytes, shown as they are. They may be the start of the
    // secret; if its rest follows, the next push turns that rest into the mask, so the page
    // shows the secret's first bytes followed by the mask. A secret typed that slowly is shown
    // in part by design: holding output longer would stall every prompt that ends like one.
    std::string flush_timed();
    // At the end of the output: the held-back bytes, masked.
    std::string flush_final();

  private:
    std::optional<std::string> secret_;
    std::string pending_;
    std::size_t shown_ = 0;
};

}  // namespace klv
