// OutputDecoder against the browsers' decoders (Node's TextDecoder, live when Node is installed
// and from results recorded with it otherwise), and its streaming: a stream cut anywhere decodes
// to the same text as the whole stream.

#include "os/output_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "os/shell.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {

using Enc = OutputDecoder::Encoding;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string to_hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string decode_whole(Enc e, std::string_view input) {
    OutputDecoder d(e);
    std::string out = d.decode_with(input, false);
    return out + d.decode_with({}, true);
}

// The Node label of each encoding. The standard's GBK decoder is its GB18030 decoder, which Node
// offers under that label (Node's "gbk" is ICU's Windows code page 936, without four-byte codes).
struct Peer {
    Enc encoding;
    const char* label;
};
constexpr Peer kPeers[] = {
    {Enc::windows_1252, "windows-1252"},
    {Enc::windows_1256, "windows-1256"},
    {Enc::koi8_r, "koi8-r"},
    {Enc::shift_jis, "shift_jis"},
    {Enc::gbk, "gb18030"},
    {Enc::euc_kr, "euc-kr"},
};

Enc encoding_of_label(const std::string& label) {
    for (const auto& p : kPeers)
        if (label == p.label) return p.encoding;
    ADD_FAILURE() << "unknown label " << label;
    return Enc::utf_8;
}

bool has(std::string_view input, std::initializer_list<int> set) {
    for (unsigned char c : input)
        for (int b : set)
            if (c == b) return true;
    return false;
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Where Node's ICU-based decoders depart from the Encoding Standard, which this decoder follows;
// the standard's results there are checked by the tests of known values below.
// Returns why a difference is expected, or nothing when the two must agree.
std::optional<std::string> node_departs(Enc e, std::string_view input, std::string_view ours,
                                        std::string_view node) {
    switch (e) {
        case Enc::windows_1252:
            for (unsigned char c : input)
                if (c >= 0x80 && c <= 0x9F) return "Node decodes 0x80-0x9F as Latin-1";
            return std::nullopt;
        case Enc::shift_jis:
            if (has(input, {0x1A, 0x1C, 0x7F, 0x80}))
                return "ICU swaps 0x1A, 0x1C, 0x7F and refuses 0x80";
            if (ours.find(kFffd) != std::string_view::npos)
                return "ICU resumes differently after a malformed sequence";
            return std::nullopt;
        case Enc::gbk:
            return std::nullopt;
        case Enc::euc_kr:
            // Node's EUC-KR is the plain KS X 1001 form, without the unified Hangul code's
            // extra rows; only text it decodes without error must agree.
            if (node.find(kFffd) != std::string_view::npos) return "outside plain EUC-KR";
            for (unsigned char c : input)
                if (c >= 0x80 && c <= 0xA0) return "ICU passes 0x80-0xA0 through as controls";
            if (node.find("\xEE") != std::string_view::npos ||
                node.find("\xEF\x80") != std::string_view::npos)
                return "ICU maps the user-defined rows to private use";
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

struct Row {
    std::string label;
    std::string input;
    std::string node;
};

// Compares every row; reports the first few mismatches. Every label must also agree exactly on
// most of its rows, so that the allowances above cannot hide a broken decoder.
void expect_agreement(const std::vector<Row>& rows) {
    int mismatches = 0;
    std::map<std::string, std::pair<int, int>> agreed;  // label: exact agreements, rows
    for (const auto& row : rows) {
        Enc e = encoding_of_label(row.label);
        std::string ours = decode_whole(e, row.input);
        auto& [same, total] = agreed[row.label];
        ++total;
        if (ours == row.node) {
            ++same;
            continue;
        }
        if (node_departs(e, row.input, ours, row.node)) continue;
        if (++mismatches <= 10)
            ADD_FAILURE() << row.label << " input " << to_hex(row.input) << ": ours "
                          << to_hex(ours) << ", node " << to_hex(row.node);
    }
    EXPECT_EQ(mismatches, 0);
    for (const auto& [label, counts] : agreed)
        EXPECT_GT(counts.first * 2, counts.second) << label << " agrees on too few inputs";
}

std::vector<Row> recorded_rows() {
    std::ifstream in(std::string(KLV_OS_TEST_DATA) + "/text_decoder_node.json");
    EXPECT_TRUE(in.good());
    nlohmann::json data = nlohmann::json::parse(in);
    std::vector<Row> rows;
    for (const auto& r : data)
        rows.push_back({r[0].get<std::string>(), from_hex(r[1].get<std::string>()),
                        from_hex(r[2].get<std::string>())});
    return rows;
}

// Decodes the inputs with Node's TextDecoder.
std::optional<std::vector<Row>> node_rows(
    const std::vector<std::pair<std::string, std::string>>& inputs) {
    auto node = platform::find_in_path("node");
    if (!node) return std::nullopt;
    test::TempDir dir;
    nlohmann::json cases = nlohmann::json::array();
    for (const auto& [label, input] : inputs)
        cases.push_back({label, to_hex(input)});
    test::write_file(dir / "cases.json", cases.dump());
    auto r =
        test::run_process({node->string(), std::string(KLV_OS_TEST_DIR) + "/text_decoder_peer.js",
                           (dir / "cases.json").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json out = nlohmann::json::parse(r.out);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        rows.push_back({inputs[i].first, inputs[i].second, from_hex(out[i].get<std::string>())});
    return rows;
}

TEST(OutputDecoder, AgreesWithRecordedBrowserDecodings) {
    std::vector<Row> rows = recorded_rows();
    ASSERT_GT(rows.size(), 2000u);
    expect_agreement(rows);
}

TEST(OutputDecoder, AgreesWithNodeOnEverySingleByteAndPair) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& p : kPeers) {
        for (int a = 0; a < 256; ++a) {
            inputs.emplace_back(p.label, bytes({a}));
            bool multi =
                p.encoding == Enc::shift_jis || p.encoding == Enc::gbk || p.encoding == Enc::euc_kr;
            if (!multi) continue;
            for (int b = 0; b < 256; ++b)
                inputs.emplace_back(p.label, bytes({a, b}));
        }
    }
    auto rows = node_rows(inputs);
    if (!rows) GTEST_SKIP() << "node is not installed; the recorded decodings cover this";
    expect_agreement(*rows);
}

// Valid text of each multi-byte encoding: ASCII mixed with characters whose bytes the decoder
// maps (for GB18030 also four-byte codes), so that Node and the standard must agree on it all.
std::string random_valid_stream(Enc e, std::mt19937& rng, std::size_t chars) {
    std::string s;
    while (chars > 0) {
        std::string c;
        std::uint32_t r = rng();
        if (r % 4 == 0) {
            c.push_back(static_cast<char>(0x20 + rng() % 0x5F));
        } else if (e == Enc::gbk && r % 4 == 1) {
            c = bytes({static_cast<int>(0x81 + rng() % 4), static_cast<int>(0x30 + rng() % 10),
                       static_cast<int>(0x81 + rng() % 126), static_cast<int>(0x30 + rng() % 10)});
        } else {
            c = bytes(
                {static_cast<int>(0x81 + rng() % 0x7E), static_cast<int>(0x40 + rng() % 0xBF)});
        }
        std::string decoded = decode_whole(e, c);
        if (decoded.find(kFffd) != std::string::npos || decoded.size() == c.size() * 0) continue;
        if (e == Enc::gbk && c == "\xA3\xA0") continue;
        if (e == Enc::euc_kr && (static_cast<unsigned char>(c[0]) < 0xA1 ||
                                 (c.size() > 1 && static_cast<unsigned char>(c[1]) < 0xA1)))
            continue;  // outside Node's plain EUC-KR
        if (e == Enc::shift_jis && has(c, {0x1A, 0x1C, 0x7F, 0x80})) continue;
        s += c;
        --chars;
    }
    return s;
}

TEST(OutputDecoder, RandomMultiByteTextMatchesNode) {
    std::mt19937 rng(20261218);
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const char* label : {"shift_jis", "gb18030", "euc-kr"}) {
        for (int k = 0; k < 200; ++k)
            inputs.emplace_back(label,
                                random_valid_stream(encoding_of_label(label), rng, 1 + rng() % 30));
    }
    auto rows = node_rows(inputs);
    if (!rows) GTEST_SKIP() << "node is not installed; the recorded decodings cover this";
    expect_agreement(*rows);
}

// Random bytes of every kind, errors included: cutting the stream into two blocks at any offset,
// or into random small blocks, gives the text of the whole stream.
TEST(OutputDecoder, StreamingEqualsWholeDecodingAtEveryCut) {
    std::mt19937 rng(7);
    for (Enc e : {Enc::shift_jis, Enc::gbk, Enc::euc_kr, Enc::windows_1252, Enc::koi8_r,
                  Enc::windows_1256, Enc::iso_8859_1, Enc::utf_8}) {
        for (int k = 0; k < 60; ++k) {
            std::string input;
            std::size_t len = 1 + rng() % 48;
            for (std::size_t i = 0; i < len; ++i) {
                std::uint32_t r = rng() % 4;
                input.push_back(static_cast<char>(r == 0   ? 0x30 + rng() % 10
                                                  : r == 1 ? 0x81 + rng() % 0x7E
                                                           : rng() % 256));
            }
            if (k % 3 == 0)
                input = random_valid_stream(e == Enc::utf_8 || e == Enc::iso_8859_1 ||
                                                    e == Enc::windows_1252 || e == Enc::koi8_r ||
                                                    e == Enc::windows_1256
                                                ? Enc::gbk
                                                : e,
                                            rng, 12);
            const std::string whole = decode_whole(e, input);
            for (std::size_t cut = 0; cut <= input.size(); ++cut) {
                OutputDecoder d(e);
                std::string out = d.decode_with(std::string_view(input).substr(0, cut), false);
                out += d.decode_with(std::string_view(input).substr(cut), false);
                out += d.decode_with({}, true);
                ASSERT_EQ(to_hex(out), to_hex(whole))
                    << OutputDecoder::spelling(e) << " input " << to_hex(input) << " cut " << cut;
            }
            OutputDecoder d(e);
            std::string out;
            for (std::size_t i = 0; i < input.size();) {
                std::size_t n = 1 + rng() % 4;
                out += d.decode_with(std::string_view(input).substr(i, n), false);
                i += n;
            }
            out += d.decode_with({}, true);
            ASSERT_EQ(to_hex(out), to_hex(whole)) << to_hex(input);
        }
    }
}

// Results the standard fixes, including those where Node departs from it.
TEST(OutputDecoder, KnownDecodings) {
    struct Case {
        Enc encoding;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {Enc::iso_8859_1, bytes({0xE9}), "\xC3\xA9"},
        {Enc::iso_8859_1, bytes({0x80, 0x9F, 0xFF}), "\xC2\x80\xC2\x9F\xC3\xBF"},
        {Enc::utf_8, bytes({0xFF, 0xC3, 'a', 0xE2, 0x82}), bytes({0xFF, 0xC3, 'a', 0xE2, 0x82})},
        {Enc::windows_1252, bytes({0x80}), "\xE2\x82\xAC"},
        {Enc::windows_1252, bytes({0x81, 0x8D, 0x9D}), "\xC2\x81\xC2\x8D\xC2\x9D"},
        {Enc::windows_1252, bytes({0x9F}), "\xC5\xB8"},
        {Enc::koi8_r, bytes({0xC1, 0xFF}), "\xD0\xB0\xD0\xAA"},
        {Enc::windows_1256, bytes({0x81, 0xFF}), "\xD9\xBE\xDB\x92"},
        {Enc::shift_jis, bytes({0x80, 0x1A, 0x7F}), "\xC2\x80\x1A\x7F"},
        {Enc::shift_jis, bytes({0x82, 0xA0}), "\xE3\x81\x82"},  // あ
        {Enc::shift_jis, bytes({0xB1}), "\xEF\xBD\xB1"},        // half-width ｱ
        {Enc::shift_jis, bytes({0xF0, 0x40}), "\xEE\x80\x80"},  // user-defined: U+E000
        {Enc::shift_jis, bytes({0x85, 0x65}),
         "\xEF\xBF\xBD"
         "e"},                                                  // unmapped; 'e' kept
        {Enc::shift_jis, bytes({0x81, 0xFD}), "\xEF\xBF\xBD"},  // bad trail consumed
        {Enc::shift_jis, bytes({0xA0, 0xFD}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {Enc::gbk, bytes({0x80}), "\xE2\x82\xAC"},
        {Enc::gbk, bytes({0xFF}), "\xEF\xBF\xBD"},
        {Enc::gbk, bytes({0xA3, 0xA0}), "\xE3\x80\x80"},                  // U+3000, not U+E5E5
        {Enc::gbk, bytes({0xA6, 0xD9}), "\xEF\xB8\x90"},                  // U+FE10
        {Enc::gbk, bytes({0xFE, 0x59}), "\xE9\xBE\xB4"},                  // U+9FB4
        {Enc::gbk, bytes({0x81, 0x30, 0x81, 0x30}), "\xC2\x80"},          // four-byte U+0080
        {Enc::gbk, bytes({0x81, 0x35, 0xF4, 0x37}), "\xEE\x9F\x87"},      // U+E7C7
        {Enc::gbk, bytes({0x90, 0x30, 0x81, 0x30}), "\xF0\x90\x80\x80"},  // U+10000
        {Enc::gbk, bytes({0x84, 0x31, 0xA5, 0x30}), "\xEF\xBF\xBD"},      // past the BMP ranges
        {Enc::gbk, bytes({0x81, 0x30, 0x41}),
         "\xEF\xBF\xBD"
         "0A"},  // digits put back
        {Enc::gbk, bytes({0x81, 0x30, 0x81, 0x41}),
         "\xEF\xBF\xBD"
         "0\xE4\xB8\x84"},
        {Enc::euc_kr, bytes({0xB0, 0xA1}), "\xEA\xB0\x80"},  // 가
        {Enc::euc_kr, bytes({0x81, 0x41}), "\xEA\xB0\x82"},  // U+AC02, unified Hangul
        {Enc::euc_kr, bytes({0x80}), "\xEF\xBF\xBD"},
        {Enc::euc_kr, bytes({0xA2, 0xE6}), "\xE2\x82\xAC"},   // euro sign
        {Enc::euc_kr, bytes({0xC9, 0xA1}), "\xEF\xBF\xBD"},   // user-defined row
        {Enc::euc_kr, bytes({0x81, 0x5B}), "\xEF\xBF\xBD["},  // ASCII trail kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(decode_whole(c.encoding, c.input)), to_hex(c.expected))
            << OutputDecoder::spelling(c.encoding) << " " << to_hex(c.input);
    }
}

TEST(OutputDecoder, CharacterCutByABlockComesOutWholeInTheNextCall) {
    OutputDecoder sjis(Enc::shift_jis);
    EXPECT_EQ(sjis.decode_with("\x82", false), "");
    EXPECT_EQ(sjis.decode_with("\xA0z", false), "\xE3\x81\x82z");

    OutputDecoder gb(Enc::gbk);
    EXPECT_EQ(gb.decode_with("\x81", false), "");
    EXPECT_EQ(gb.decode_with("\x30", false), "");
    EXPECT_EQ(gb.decode_with("\x81", false), "");
    EXPECT_EQ(gb.decode_with("\x30", false), "\xC2\x80");
}

TEST(OutputDecoder, UnfinishedCharacterAtTheEndBecomesOneReplacement) {
    for (auto [e, tail] : {std::pair{Enc::euc_kr, std::string("\xB0")},
                           std::pair{Enc::shift_jis, std::string("\x82")},
                           std::pair{Enc::gbk, std::string("\x81\x30\x81")}}) {
        OutputDecoder d(e);
        EXPECT_EQ(d.decode_with("a" + tail, false), "a");
        EXPECT_EQ(d.decode_with({}, true), kFffd);
        // The decoder starts afresh after the last call.
        EXPECT_EQ(d.decode_with("b", false), "b");
    }
    OutputDecoder utf8(Enc::utf_8);
    EXPECT_EQ(utf8.decode_with("\xE2\x82", false), "\xE2\x82");
    EXPECT_EQ(utf8.decode_with({}, true), "");
}

TEST(OutputDecoder, EmptyBlockGivesNothingInEveryForm) {
    for (Enc e : {Enc::iso_8859_1, Enc::windows_1252, Enc::koi8_r, Enc::shift_jis, Enc::gbk,
                  Enc::euc_kr, Enc::windows_1256, Enc::utf_8}) {
        OutputDecoder d(e);
        EXPECT_EQ(d.decode_with({}, false), "") << OutputDecoder::spelling(e);
        EXPECT_EQ(d.decode_with({}, true), "") << OutputDecoder::spelling(e);
    }
}

TEST(OutputDecoder, SpellingsReadExactlyAndEverythingElseIsUtf8) {
    for (Enc e : {Enc::iso_8859_1, Enc::windows_1252, Enc::koi8_r, Enc::shift_jis, Enc::gbk,
                  Enc::euc_kr, Enc::windows_1256, Enc::utf_8})
        EXPECT_EQ(OutputDecoder::encoding_from_spelling(OutputDecoder::spelling(e)), e);
    for (const char* other : {"ISO-8859-1", "UTF8", "latin1", "cp1252", "", "KOI8-R"})
        EXPECT_EQ(OutputDecoder::encoding_from_spelling(other), Enc::utf_8) << other;
}

}  // namespace
}  // namespace klv
