#include "cli/list_json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace klv::cli {
namespace {

// A piece is handed on once it reaches this size.
constexpr std::size_t kPiece = 64 * 1024;
// About what the entry of a server takes.
constexpr std::size_t kEntryGuess = 256;

enum ByteKind : unsigned char { kPlain, kEscaped, kNonAscii };

constexpr std::array<unsigned char, 256> kKinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 0x20; ++c)
        kinds[c] = kEscaped;
    kinds['"'] = kinds['\\'] = kEscaped;
    for (int c = 0x80; c < 0x100; ++c)
        kinds[c] = kNonAscii;
    return kinds;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// True when none of the eight bytes of `w` needs a look: no control character, quote, backslash
// or byte of a multi-byte sequence (the bit tricks find any byte below a bound, or equal to one).
bool plain_value(std::uint64_t w) {
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto below = [](std::uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x; };
    const std::uint64_t flagged =
        w | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
    return (flagged & kHighs) == 0;
}

bool plain_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return plain_value(w);
}

// True when the whole text is written as it is: a word at a time, the last word overlapping the
// one before, and text shorter than a word padded with plain bytes.
bool plain_text(std::string_view text) {
    const std::size_t n = text.size();
    if (n < 8) {
        std::uint64_t w = kOnes * 'a';
        if (n > 0) std::memcpy(&w, text.data(), n);
        return plain_value(w);
    }
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        if (!plain_word(text.data() + i)) return false;
    return n % 8 == 0 || plain_word(text.data() + n - 8);
}

// The escape of a byte that JSON writes escaped, at `p`; returns its end.
char* put_escape(char* p, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char named = 0;
    switch (c) {
        case '"':
            named = '"';
            break;
        case '\\':
            named = '\\';
            break;
        case '\b':
            named = 'b';
            break;
        case '\t':
            named = 't';
            break;
        case '\n':
            named = 'n';
            break;
        case '\f':
            named = 'f';
            break;
        case '\r':
            named = 'r';
            break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            std::memcpy(p, escape, sizeof escape);
            return p + sizeof escape;
        }
    }
    p[0] = '\\';
    p[1] = named;
    return p + 2;
}

char* put(char* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The most bytes that put_json_string writes for `text`: an escape takes six.
constexpr std::size_t json_string_room(std::string_view text) {
    return 2 + 6 * text.size();
}

// The text as a JSON string at `p`, which has json_string_room(text) bytes; returns its end.
char* put_json_string(char* p, std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    *p++ = '"';
    // The usual text, plain ASCII, is copied whole.
    if (plain_text(text)) {
        p = put(p, text);
        *p++ = '"';
        return p;
    }
    std::size_t plain = 0;  // the first byte not yet copied
    for (std::size_t i = 0; i < text.size();) {
        // Most text is plain ASCII: eight bytes at a time until a byte needs a look.
        while (i + 8 <= text.size() && plain_word(text.data() + i))
            i += 8;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kKinds[c];
        if (kind == kPlain) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (kind == kNonAscii) {
            length = utf8::sequence_length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
            p = put(p, text.substr(plain, i - plain));
            utf8::decode_at(text, i, length);
            p = put(p, kReplacement);
        } else {
            p = put(p, text.substr(plain, i - plain));
            p = put_escape(p, c);
        }
        i += length;
        plain = i;
    }
    p = put(p, text.substr(plain));
    *p++ = '"';
    return p;
}

std::size_t array_room(std::span<const std::string_view> items) {
    std::size_t room = 2 + items.size();
    for (const std::string_view item : items)
        room += json_string_room(item);
    return room;
}

char* put_string_array(char* p, std::span<const std::string_view> items) {
    *p++ = '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) *p++ = ',';
        p = put_json_string(p, items[i]);
    }
    *p++ = ']';
    return p;
}

// The keys and punctuation of an entry, beside the values' own room.
constexpr std::string_view kKeys[] = {
    "{\"environment\":", ",\"group\":",     ",\"host\":", ",\"id\":",       ",\"name\":",
    ",\"port\":",        ",\"protocols\":", ",\"tags\":", ",\"username\":",
};
constexpr std::size_t kEntryFrame = [] {
    std::size_t n = 1 + sizeof "null" + 8;  // the closing brace, a null group, the port
    for (const std::string_view key : kKeys)
        n += key.size();
    return n;
}();

std::size_t entry_room(const database::ServerSummary& s) {
    return kEntryFrame + json_string_room(s.environment) +
           (s.group_name ? json_string_room(*s.group_name) : 0) + json_string_room(s.host) +
           json_string_room(s.id) + json_string_room(s.name) + array_room(s.protocols) +
           array_room(s.tags) + json_string_room(s.username);
}

char* put_entry(char* p, const database::ServerSummary& s) {
    p = put(p, kKeys[0]);
    p = put_json_string(p, s.environment);
    p = put(p, kKeys[1]);
    p = s.group_name ? put_json_string(p, *s.group_name) : put(p, "null");
    p = put(p, kKeys[2]);
    p = put_json_string(p, s.host);
    p = put(p, kKeys[3]);
    p = put_json_string(p, s.id);
    p = put(p, kKeys[4]);
    p = put_json_string(p, s.name);
    p = put(p, kKeys[5]);
    p = std::to_chars(p, p + 8, s.port).ptr;
    p = put(p, kKeys[6]);
    p = put_string_array(p, s.protocols);
    p = put(p, kKeys[7]);
    p = put_string_array(p, s.tags);
    p = put(p, kKeys[8]);
    p = put_json_string(p, s.username);
    *p++ = '}';
    return p;
}

// Appends up to `room` bytes that `put` writes at a pointer (returning their end).
template <class Put>
void append_with(std::string& out, std::size_t room, Put put_at) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* data, std::size_t) {
        return static_cast<std::size_t>(put_at(data + at) - data);
    });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    append_with(out, json_string_room(text), [&](char* p) { return put_json_string(p, text); });
}

MappedText::MappedText(MappedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedText& MappedText::operator=(MappedText&& other) noexcept {
    // What this held goes with `other`.
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

MappedText::~MappedText() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

char* MappedText::room(std::size_t n) {
    if (n <= capacity_ - size_) return data_ + size_;
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    // Whole huge pages, at least twice as many as before.
    const std::size_t wanted = std::max(size_ + n, 2 * capacity_);
    const std::size_t capacity = (wanted + kHugePage - 1) / kHugePage * kHugePage;
    void* p = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: a system without huge pages on request refuses it and uses small pages.
    (void)::madvise(p, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return data_ + size_;
}

Result<JsonListing> JsonListing::read(database::Connection& c) {
    JsonListing out;
    database::ListingOrder order;
    KLV_TRY(database::scan_server_summaries(
        c,
        [&](std::size_t rows) {
            out.ends_.reserve(rows);
            order.reserve(rows);
            // Room for the usual entries, so that the text is seldom moved: what is reserved and
            // never written costs no memory.
            out.entries_.reserve(rows * kEntryGuess + kPiece);
        },
        [&](const database::ServerSummary& s) -> Status {
            out.entries_.end_at(put_entry(out.entries_.room(entry_room(s)), s));
            out.ends_.push_back(out.entries_.size());
            order.add(s.group_name, s.name);
            return {};
        }));
    out.order_ = order.take();
    return out;
}

void JsonListing::write(const std::function<void(std::string_view)>& write) const {
    std::string piece;
    piece.reserve(kPiece + 4096);
    piece.push_back('[');
    for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::uint32_t i = order_[k];
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        if (k > 0) piece.push_back(',');
        piece.append(entries_.view(begin, ends_[i]));
        if (piece.size() >= kPiece) {
            write(piece);
            piece.clear();
        }
    }
    piece.append("]\n");
    write(piece);
}

}  // namespace klv::cli
