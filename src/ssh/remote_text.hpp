#pragma once
// The remote text editor's view of a file: the version stamp of one read (size, modification
// time, SHA-256), the classification of fetched bytes as editable text or not, and the outcome
// of a save. A save compares the stamp it was given with the file's current one, so the hash is
// what tells a file changed behind the editor's back from one that was not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "models/record.hpp"

namespace klv::remote_text {

// Bytes looked at for a zero byte, the sign of a binary file.
inline constexpr std::size_t kSniffBytes = 8192;

struct TextVersion {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // Unix seconds, as the remote stat gave them
    std::string sha256;                    // lower-case hex

    bool operator==(const TextVersion&) const = default;
};

struct OpenText {
    std::string content;
    TextVersion version;
    bool operator==(const OpenText&) const = default;
};
struct OpenTooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    bool operator==(const OpenTooLarge&) const = default;
};
struct OpenBinary {
    bool operator==(const OpenBinary&) const = default;
};
struct OpenNotUtf8 {
    bool operator==(const OpenNotUtf8&) const = default;
};
using TextOpen = std::variant<OpenText, OpenTooLarge, OpenBinary, OpenNotUtf8>;

struct SaveDone {
    TextVersion version;
    bool operator==(const SaveDone&) const = default;
};
struct SaveConflict {
    bool operator==(const SaveConflict&) const = default;
};
using TextSave = std::variant<SaveDone, SaveConflict>;

// The page's forms: an object tagged by "kind" ("text" with content and version, "too_large"
// with size and limit, "binary", "not_utf8"; "saved" with version, "conflict").
nlohmann::ordered_json to_json(const TextOpen& open);
nlohmann::ordered_json to_json(const TextSave& save);
nlohmann::ordered_json to_json(const TextVersion& version);

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// In this order: more bytes than `limit` is too large; a zero byte among the first 8,192 bytes
// is binary; bytes that are not UTF-8 are not text; else the text with its version.
TextOpen classify(std::string bytes, std::uint64_t limit, std::optional<std::int64_t> modified);

}  // namespace klv::remote_text

template <>
struct klv::records::Schema<klv::remote_text::TextVersion> {
    using R = klv::remote_text::TextVersion;
    static constexpr std::string_view name = "TextVersion";
    static constexpr auto fields =
        std::tuple{field("size", &R::size, kRequired), field("modified", &R::modified),
                   field("sha256", &R::sha256, kRequired)};
};
