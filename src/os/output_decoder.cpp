#include "os/output_decoder.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "os/single_byte_tables.hpp"
#include "os/whatwg_index.hpp"

namespace klv {
namespace {

using decoding::Index;

constexpr char32_t kNone = 0;  // no character at this pointer (U+0000 is never in an index)

// The WHATWG indexes of the multi-byte encodings are built once from ICU's converters of the
// same tables: ICU's Windows converters carry the mappings the indexes record; where the
// standard departs from them the difference is applied below.

// Decodes `bytes` with the ICU converter, stopping at the first malformed or unmapped
// byte; kNone unless they are exactly one character.
char32_t icu_one(UConverter* cnv, const char* bytes, std::size_t len) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(cnv);
    UChar buf[4];
    int32_t n = ucnv_toUChars(cnv, buf, 4, bytes, static_cast<int32_t>(len), &status);
    if (U_FAILURE(status) || n <= 0) return kNone;
    char32_t cp = buf[0];
    int used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && n >= 2) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (buf[1] - 0xDC00);
        used = 2;
    }
    if (n != used) return kNone;
    return cp;
}

struct IcuConverter {
    explicit IcuConverter(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        cnv = ucnv_open(name, &status);
        if (U_FAILURE(status)) {
            cnv = nullptr;
            return;
        }
        ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    ~IcuConverter() {
        if (cnv != nullptr) ucnv_close(cnv);
    }
    UConverter* cnv = nullptr;
};

}  // namespace

// index-jis0208: pointer = row * 188 + cell, rows from lead bytes 0x81-0x9F and 0xE0-0xFC.
const Index& decoding::jis0208() {
    static const Index index = [] {
        Index ix;
        ix.points.assign(60 * 188, kNone);
        IcuConverter c("windows-31j");
        if (c.cnv == nullptr) return ix;
        for (std::size_t p = 0; p < ix.points.size(); ++p) {
            if (p >= 8836 && p <= 10715) continue;  // decoded to private use by the decoder
            std::size_t row = p / 188, cell = p % 188;
            char bytes[2] = {static_cast<char>(row < 0x1F ? row + 0x81 : row + 0xC1),
                             static_cast<char>(cell < 0x3F ? cell + 0x40 : cell + 0x41)};
            ix.points[p] = icu_one(c.cnv, bytes, 2);
        }
        return ix;
    }();
    return index;
}

// index-euc-kr: Windows code page 949 (the unified Hangul code) without its private-use rows.
const Index& decoding::euc_kr() {
    static const Index index = [] {
        Index ix;
        ix.points.assign(126 * 190, kNone);
        IcuConverter c("windows-949-2000");
        if (c.cnv == nullptr) return ix;
        for (std::size_t p = 0; p < ix.points.size(); ++p) {
            char bytes[2] = {static_cast<char>(0x81 + p / 190), static_cast<char>(0x41 + p % 190)};
            char32_t cp = icu_one(c.cnv, bytes, 2);
            if (cp >= 0xE000 && cp <= 0xF8FF) cp = kNone;
            ix.points[p] = cp;
        }
        return ix;
    }();
    return index;
}

namespace {

// index-gb18030 (two-byte codes) and the four-byte codes below pointer 39420, which the
// standard's range table maps. The two-byte codes follow GB18030-2022, which moved eighteen of
// them from private use to the characters later added to Unicode.
struct Gb18030Tables {
    Index two_byte;
    Index four_byte;
};

const Gb18030Tables& gb18030() {
    static const Gb18030Tables tables = [] {
        Gb18030Tables t;
        t.two_byte.points.assign(126 * 190, kNone);
        t.four_byte.points.assign(39420, kNone);
        IcuConverter c("gb18030");
        if (c.cnv == nullptr) return t;
        for (std::size_t p = 0; p < t.two_byte.points.size(); ++p) {
            std::size_t cell = p % 190;
            char bytes[2] = {static_cast<char>(0x81 + p / 190),
                             static_cast<char>(cell < 0x3F ? cell + 0x40 : cell + 0x41)};
            t.two_byte.points[p] = icu_one(c.cnv, bytes, 2);
        }
        // The web index's departures from ICU's converter: GB18030-2022's mappings, and A3A0 as
        // the ideographic space that deployed text means by it (ICU keeps GB18030-2005's
        // private-use U+E5E5).
        static constexpr std::pair<std::uint16_t, char32_t> k2022[] = {
            {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13},
            {0xA6DD, 0xFE14}, {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17},
            {0xA6ED, 0xFE18}, {0xA6F3, 0xFE19}, {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5},
            {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7}, {0xFE6D, 0x9FB8}, {0xFE7E, 0x9FB9},
            {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB}, {0xA3A0, 0x3000},
        };
        for (auto [code, cp] : k2022) {
            std::size_t lead = code >> 8, trail = code & 0xFF;
            std::size_t p = (lead - 0x81) * 190 + (trail < 0x7F ? trail - 0x40 : trail - 0x41);
            t.two_byte.points[p] = cp;
        }
        for (std::size_t p = 0; p < t.four_byte.points.size(); ++p) {
            std::size_t rest = p;
            char b4 = static_cast<char>(0x30 + rest % 10);
            rest /= 10;
            char b3 = static_cast<char>(0x81 + rest % 126);
            rest /= 126;
            char b2 = static_cast<char>(0x30 + rest % 10);
            rest /= 10;
            char bytes[4] = {static_cast<char>(0x81 + rest), b2, b3, b4};
            t.four_byte.points[p] = icu_one(c.cnv, bytes, 4);
        }
        t.four_byte.points[7457] = 0xE7C7;
        return t;
    }();
    return tables;
}

}  // namespace

const Index& decoding::gb18030_two_byte() {
    return gb18030().two_byte;
}

namespace {

char32_t gb18030_ranges(std::uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
    if (pointer >= 189000) return 0x10000 + pointer - 189000;
    return gb18030().four_byte.at(pointer);
}

// Writes UTF-8 into a string sized for the worst case of the block up front (three bytes per
// input byte, plus room for the held bytes of the previous block), so that the hot loop does no
// reallocation; it still grows should a sequence ever need more.
class Utf8Writer {
  public:
    Utf8Writer(std::string& out, std::size_t input_size) : out_(out), len_(out.size()) {
        out_.resize(len_ + input_size * 3 + 16);
    }
    ~Utf8Writer() { out_.resize(len_); }
    Utf8Writer(const Utf8Writer&) = delete;
    Utf8Writer& operator=(const Utf8Writer&) = delete;

    void ascii(std::uint8_t b) {
        ensure(1);
        out_[len_++] = static_cast<char>(b);
    }
    void put(char32_t cp) {
        ensure(4);
        char* p = out_.data() + len_;
        if (cp < 0x80) {
            p[0] = static_cast<char>(cp);
            len_ += 1;
        } else if (cp < 0x800) {
            p[0] = static_cast<char>(0xC0 | (cp >> 6));
            p[1] = static_cast<char>(0x80 | (cp & 0x3F));
            len_ += 2;
        } else if (cp < 0x10000) {
            p[0] = static_cast<char>(0xE0 | (cp >> 12));
            p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            p[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len_ += 3;
        } else {
            p[0] = static_cast<char>(0xF0 | (cp >> 18));
            p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            p[3] = static_cast<char>(0x80 | (cp & 0x3F));
            len_ += 4;
        }
    }
    void replacement() { put(0xFFFD); }
    // Copies the run of ASCII bytes that starts at `i`; returns the index after it.
    std::size_t ascii_run(std::string_view block, std::size_t i) {
        std::size_t j = i;
        while (j < block.size() && static_cast<std::uint8_t>(block[j]) < 0x80)
            ++j;
        ensure(j - i);
        std::memcpy(out_.data() + len_, block.data() + i, j - i);
        len_ += j - i;
        return j;
    }

  private:
    void ensure(std::size_t n) {
        if (len_ + n > out_.size()) out_.resize(out_.size() * 2 + n + 16);
    }
    std::string& out_;
    std::size_t len_;
};

// The UTF-8 form of every byte of a single-byte encoding, so that decoding is one copy per byte
// without branches on the byte's value.
struct ByteForms {
    std::array<std::uint32_t, 256> bytes;  // the UTF-8 bytes, first byte lowest
    std::array<std::uint8_t, 256> length;
};

ByteForms make_forms(const std::array<char16_t, 128>* upper) {
    ByteForms f{};
    for (unsigned b = 0; b < 256; ++b) {
        char32_t cp = b < 0x80 || upper == nullptr ? b : (*upper)[b - 0x80];
        std::string u;
        {
            Utf8Writer w(u, 1);
            w.put(cp);
        }
        std::uint32_t packed = 0;
        std::memcpy(&packed, u.data(), u.size());
        f.bytes[b] = packed;
        f.length[b] = static_cast<std::uint8_t>(u.size());
    }
    return f;
}

void append_forms(std::string& out, std::string_view block, const ByteForms& forms) {
    std::size_t len = out.size();
    out.resize(len + block.size() * 3 + 4);
    char* p = out.data() + len;
    for (char ch : block) {
        auto b = static_cast<std::uint8_t>(ch);
        std::memcpy(p, &forms.bytes[b], 4);  // the slack of 4 bytes covers the last copy
        p += forms.length[b];
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

const ByteForms& forms_of(OutputDecoder::Encoding e) {
    using E = OutputDecoder::Encoding;
    static const ByteForms latin1 = make_forms(nullptr);
    static const ByteForms w1252 = make_forms(&decoding::k_windows_1252);
    static const ByteForms w1256 = make_forms(&decoding::k_windows_1256);
    static const ByteForms koi8r = make_forms(&decoding::k_koi8_r);
    switch (e) {
        case E::windows_1252:
            return w1252;
        case E::windows_1256:
            return w1256;
        case E::koi8_r:
            return koi8r;
        default:
            return latin1;
    }
}

bool is_ascii(std::uint8_t b) {
    return b < 0x80;
}

}  // namespace

OutputDecoder::Encoding OutputDecoder::encoding_from_spelling(std::string_view s) {
    for (Encoding e :
         {Encoding::iso_8859_1, Encoding::windows_1252, Encoding::koi8_r, Encoding::shift_jis,
          Encoding::gbk, Encoding::euc_kr, Encoding::windows_1256}) {
        if (s == spelling(e)) return e;
    }
    return Encoding::utf_8;
}

std::string_view OutputDecoder::spelling(Encoding e) {
    switch (e) {
        case Encoding::iso_8859_1:
            return "iso-8859-1";
        case Encoding::windows_1252:
            return "windows-1252";
        case Encoding::koi8_r:
            return "koi8-r";
        case Encoding::shift_jis:
            return "shift_jis";
        case Encoding::gbk:
            return "gbk";
        case Encoding::euc_kr:
            return "euc-kr";
        case Encoding::windows_1256:
            return "windows-1256";
        case Encoding::utf_8:
            return "utf-8";
    }
    return "utf-8";
}

std::string OutputDecoder::decode_with(std::string_view block, bool last) {
    std::string out;
    switch (encoding_) {
        case Encoding::utf_8:
            out.assign(block);
            break;
        case Encoding::iso_8859_1:
        case Encoding::windows_1252:
        case Encoding::windows_1256:
        case Encoding::koi8_r:
            append_forms(out, block, forms_of(encoding_));
            break;
        case Encoding::shift_jis:
            decode_shift_jis(block, last, out);
            break;
        case Encoding::euc_kr:
            decode_euc_kr(block, last, out);
            break;
        case Encoding::gbk:
            decode_gb18030(block, last, out);
            break;
    }
    return out;
}

// Each decoder below is the standard's state machine. Where it says to put a byte back into the
// stream, the loop simply looks at that byte again.

void OutputDecoder::decode_shift_jis(std::string_view block, bool last, std::string& out) {
    Utf8Writer w(out, block.size());
    const Index& index = decoding::jis0208();
    std::uint8_t lead = held_count_ ? held_[0] : 0;
    for (std::size_t i = 0; i < block.size();) {
        auto byte = static_cast<std::uint8_t>(block[i]);
        if (lead != 0) {
            std::uint8_t l = lead;
            lead = 0;
            std::uint8_t offset = byte < 0x7F ? 0x40 : 0x41;
            std::uint8_t lead_offset = l < 0xA0 ? 0x81 : 0xC1;
            char32_t cp = kNone;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC)) {
                std::size_t pointer = (l - lead_offset) * 188 + byte - offset;
                cp = pointer >= 8836 && pointer <= 10715 ? 0xE000 - 8836 + pointer
                                                         : index.at(pointer);
            }
            if (cp != kNone) {
                w.put(cp);
                ++i;
            } else {
                w.replacement();
                if (!is_ascii(byte)) ++i;
            }
            continue;
        }
        if (is_ascii(byte)) {
            i = w.ascii_run(block, i);
            continue;
        }
        ++i;
        if (is_ascii(byte) || byte == 0x80) {
            w.put(byte);
        } else if (byte >= 0xA1 && byte <= 0xDF) {
            w.put(0xFF61 - 0xA1 + byte);
        } else if ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC)) {
            lead = byte;
        } else {
            w.replacement();
        }
    }
    if (last && lead != 0) {
        w.replacement();
        lead = 0;
    }
    held_count_ = lead != 0 ? 1 : 0;
    held_[0] = lead;
}

void OutputDecoder::decode_euc_kr(std::string_view block, bool last, std::string& out) {
    Utf8Writer w(out, block.size());
    const Index& index = decoding::euc_kr();
    std::uint8_t lead = held_count_ ? held_[0] : 0;
    for (std::size_t i = 0; i < block.size();) {
        auto byte = static_cast<std::uint8_t>(block[i]);
        if (lead != 0) {
            std::uint8_t l = lead;
            lead = 0;
            char32_t cp = kNone;
            if (byte >= 0x41 && byte <= 0xFE) cp = index.at((l - 0x81) * 190 + (byte - 0x41));
            if (cp != kNone) {
                w.put(cp);
                ++i;
            } else {
                w.replacement();
                if (!is_ascii(byte)) ++i;
            }
            continue;
        }
        if (is_ascii(byte)) {
            i = w.ascii_run(block, i);
            continue;
        }
        ++i;
        if (is_ascii(byte)) {
            w.ascii(byte);
        } else if (byte >= 0x81 && byte <= 0xFE) {
            lead = byte;
        } else {
            w.replacement();
        }
    }
    if (last && lead != 0) {
        w.replacement();
        lead = 0;
    }
    held_count_ = lead != 0 ? 1 : 0;
    held_[0] = lead;
}

void OutputDecoder::decode_gb18030(std::string_view block, bool last, std::string& out) {
    Utf8Writer w(out, block.size());
    const Index& index = gb18030().two_byte;
    std::uint8_t first = held_count_ > 0 ? held_[0] : 0;
    std::uint8_t second = held_count_ > 1 ? held_[1] : 0;
    std::uint8_t third = held_count_ > 2 ? held_[2] : 0;
    // Bytes put back into the stream come before the rest of the block.
    std::uint8_t pending[6];
    std::size_t pending_count = 0;
    std::size_t i = 0;
    auto next = [&](std::uint8_t& b) {
        if (pending_count > 0) {
            b = pending[0];
            for (std::size_t k = 1; k < pending_count; ++k)
                pending[k - 1] = pending[k];
            --pending_count;
            return true;
        }
        if (i >= block.size()) return false;
        b = static_cast<std::uint8_t>(block[i++]);
        return true;
    };
    auto put_back = [&](std::initializer_list<std::uint8_t> bytes) {
        std::uint8_t tmp[6];
        std::size_t n = 0;
        for (auto b : bytes)
            tmp[n++] = b;
        for (std::size_t k = 0; k < pending_count; ++k)
            tmp[n++] = pending[k];
        for (std::size_t k = 0; k < n; ++k)
            pending[k] = tmp[k];
        pending_count = n;
    };
    std::uint8_t byte = 0;
    while (next(byte)) {
        if (third != 0) {
            if (byte < 0x30 || byte > 0x39) {
                put_back({second, third, byte});
                first = second = third = 0;
                w.replacement();
                continue;
            }
            std::uint32_t pointer =
                (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + byte - 0x30;
            first = second = third = 0;
            char32_t cp = gb18030_ranges(pointer);
            if (cp == kNone)
                w.replacement();
            else
                w.put(cp);
            continue;
        }
        if (second != 0) {
            if (byte >= 0x81 && byte <= 0xFE) {
                third = byte;
                continue;
            }
            put_back({second, byte});
            first = second = 0;
            w.replacement();
            continue;
        }
        if (first != 0) {
            if (byte >= 0x30 && byte <= 0x39) {
                second = byte;
                continue;
            }
            std::uint8_t lead = first;
            first = 0;
            char32_t cp = kNone;
            if ((byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE)) {
                std::uint8_t offset = byte < 0x7F ? 0x40 : 0x41;
                cp = index.at((lead - 0x81) * 190 + (byte - offset));
            }
            if (cp != kNone) {
                w.put(cp);
            } else {
                if (is_ascii(byte)) put_back({byte});
                w.replacement();
            }
            continue;
        }
        if (is_ascii(byte)) {
            w.ascii(byte);
            if (pending_count == 0) i = w.ascii_run(block, i);
        } else if (byte == 0x80) {
            w.put(0x20AC);
        } else if (byte >= 0x81 && byte <= 0xFE) {
            first = byte;
        } else {
            w.replacement();
        }
    }
    if (last && (first != 0 || second != 0 || third != 0)) {
        w.replacement();
        first = second = third = 0;
    }
    held_[0] = first;
    held_[1] = second;
    held_[2] = third;
    held_count_ = third != 0 ? 3 : second != 0 ? 2 : first != 0 ? 1 : 0;
}

}  // namespace klv
