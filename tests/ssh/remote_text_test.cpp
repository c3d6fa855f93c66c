// The editor's classification of fetched bytes, its version stamp and their JSON forms, and
// SHA-256 against the published test vectors.

#include "ssh/remote_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/record.hpp"

namespace klv::remote_text {
namespace {

using namespace std::string_literals;

TEST(RemoteText, Sha256MatchesThePublishedVectors) {
    struct Vector {
        std::string input;
        const char* hex;
    };
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.size() << " bytes";
}

std::string with_zero_at(std::size_t size, std::size_t at) {
    std::string bytes(size, 'x');
    bytes[at] = '\0';
    return bytes;
}

TEST(RemoteText, ClassifiesInTheFixedOrder) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t limit;
        TextOpen expected;
    };
    const std::string text = "line one\nzwei \xc3\xa4\n";
    const std::vector<Case> cases = {
        {"too large before binary", "a\0bcd"s, 4, OpenTooLarge{5, 4}},
        {"too large before not UTF-8", "\xff\xff\xff", 2, OpenTooLarge{3, 2}},
        {"exactly the limit is not too large", "abcd", 4,
         OpenText{"abcd", TextVersion{4, 7, sha256_hex("abcd")}}},
        {"zero byte at 8191", with_zero_at(9000, 8191), 1 << 20, OpenBinary{}},
        {"zero byte at 8192 is past the sniff window", with_zero_at(9000, 8192), 1 << 20,
         OpenText{with_zero_at(9000, 8192),
                  TextVersion{9000, 7, sha256_hex(with_zero_at(9000, 8192))}}},
        {"short file with a zero byte", "ab\0"s, 100, OpenBinary{}},
        {"binary before not UTF-8", "\xff\0"s, 100, OpenBinary{}},
        {"not UTF-8", "caf\xe9", 100, OpenNotUtf8{}},
        {"truncated sequence at the end", "ok \xc3", 100, OpenNotUtf8{}},
        {"text with its version", text, 100,
         OpenText{text, TextVersion{text.size(), 7, sha256_hex(text)}}},
        {"empty file", "", 0, OpenText{"", TextVersion{0, 7, sha256_hex("")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classify(c.bytes, c.limit, 7), c.expected) << to_json(c.expected).dump();
    }
    // The stat's time is passed through, absent included.
    EXPECT_EQ(classify("a", 1, std::nullopt),
              (TextOpen{OpenText{"a", {1, std::nullopt, sha256_hex("a")}}}));
}

TEST(RemoteText, JsonForms) {
    const TextVersion version{3, 1700000000, sha256_hex("abc")};
    const std::string version_json =
        R"({"size":3,"modified":1700000000,"sha256":")" + sha256_hex("abc") + R"("})";
    EXPECT_EQ(records::write(version), version_json);
    EXPECT_EQ(to_json(TextVersion{0, std::nullopt, "x"}).dump(),
              R"({"size":0,"modified":null,"sha256":"x"})");

    struct Form {
        std::string json;
        std::string expected;
    };
    const Form forms[] = {
        {to_json(TextOpen{OpenText{"hi\n", version}}).dump(),
         R"({"kind":"text","content":"hi\n","version":)" + version_json + "}"},
        {to_json(TextOpen{OpenTooLarge{11, 10}}).dump(),
         R"({"kind":"too_large","size":11,"limit":10})"},
        {to_json(TextOpen{OpenBinary{}}).dump(), R"({"kind":"binary"})"},
        {to_json(TextOpen{OpenNotUtf8{}}).dump(), R"({"kind":"not_utf8"})"},
        {to_json(TextSave{SaveDone{version}}).dump(),
         R"({"kind":"saved","version":)" + version_json + "}"},
        {to_json(TextSave{SaveConflict{}}).dump(), R"({"kind":"conflict"})"},
    };
    for (const auto& f : forms)
        EXPECT_EQ(f.json, f.expected);
}

TEST(RemoteText, VersionIsReadWithAnOptionalTime) {
    struct Case {
        const char* json;
        std::optional<TextVersion> expected;  // nothing: refused
    };
    const Case cases[] = {
        {R"({"size":5,"modified":12,"sha256":"ab"})", TextVersion{5, 12, "ab"}},
        {R"({"size":5,"modified":null,"sha256":"ab"})", TextVersion{5, std::nullopt, "ab"}},
        {R"({"size":5,"sha256":"ab"})", TextVersion{5, std::nullopt, "ab"}},
        {R"({"modified":1,"sha256":"ab"})", std::nullopt},
        {R"({"size":5,"modified":1})", std::nullopt},
        {R"({"size":-1,"sha256":"ab"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto read = records::read<TextVersion>(std::string_view(c.json));
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.expected);
        }
    }
}

}  // namespace
}  // namespace klv::remote_text
