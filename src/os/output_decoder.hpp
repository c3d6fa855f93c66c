#pragma once
// Incremental decoding of a terminal session's byte stream into UTF-8. The multi-byte and the
// single-byte legacy encodings decode as the WHATWG Encoding Standard specifies (the decoders
// that browsers use), carrying a character cut by the end of a block over to the next block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace klv {

class OutputDecoder {
  public:
    // The character encodings a console can name, with their stored spellings.
    enum class Encoding {
        iso_8859_1,
        windows_1252,
        koi8_r,
        shift_jis,
        gbk,
        euc_kr,
        windows_1256,
        utf_8,
    };
    // The encoding of a stored spelling ("koi8-r", ...); every other text, capitals included,
    // is UTF-8.
    static Encoding encoding_from_spelling(std::string_view spelling);
    static std::string_view spelling(Encoding encoding);

    explicit OutputDecoder(Encoding encoding) : encoding_(encoding) {}

    // The UTF-8 text of the next block of the stream. With `last` set, a character still
    // unfinished becomes U+FFFD and the decoder starts afresh.
    std::string decode_with(std::string_view block, bool last);

    Encoding encoding() const { return encoding_; }

  private:
    void decode_shift_jis(std::string_view block, bool last, std::string& out);
    void decode_euc_kr(std::string_view block, bool last, std::string& out);
    void decode_gb18030(std::string_view block, bool last, std::string& out);

    Encoding encoding_;
    // Bytes of an unfinished character, at most three (GB18030's four-byte form).
    std::uint8_t held_[3] = {0, 0, 0};
    std::uint8_t held_count_ = 0;
};

}  // namespace klv
