// The plain text of a varied corpus (colour listings, carriage returns, erasures and cursor
// moves, tabs, wide and combining characters, characters split across events, resizes and input
// between the output, bounds that cut the text anywhere) against a reference line model: the
// straightforward one character at a time model the faster one must agree with byte for byte,
// through `plain_text` and through `read_plain_text` of a stored file, with and without a
// registered secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "recording/format.hpp"
#include "recording/library.hpp"
#include "recording/plain_text.hpp"
#include "recording/recorder.hpp"
#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {
namespace {

namespace fs = std::filesystem;

// The reference: every character decoded, dispatched and written on its own.
class ReferenceText {
  public:
    ReferenceText(std::uint32_t header_width, std::size_t limit)
        : width_(header_width >= 1 && header_width <= 4095 ? header_width : 4096), limit_(limit) {}

    void feed(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            if (truncated_) return;
            const auto byte = static_cast<unsigned char>(text[i]);
            char32_t c = byte;
            if (byte < 0x80)
                ++i;
            else
                c = utf8::next_scalar(text, i);
            const Escape::State state = escape_.state();
            if (state == Escape::State::kCsi && (c < 0x40 || c > 0x7E)) {
                if (parameters_.size() < 32) utf8::append(parameters_, c);
                continue;
            }
            if (state != Escape::State::kGround) {
                if (auto final_char = escape_.step(c)) {
                    control_sequence(*final_char);
                    parameters_.clear();
                }
                continue;
            }
            switch (c) {
                case 0x08:
                    if (column_ > 0) --column_;
                    break;
                case 0x09: {
                    const std::size_t target = column_ / 8 * 8 + 8;
                    while (column_ < target && !truncated_)
                        put(U' ');
                    break;
                }
                case 0x0A:
                    flush_line();
                    line_.clear();
                    column_ = 0;
                    break;
                case 0x0D:
                    column_ = 0;
                    break;
                case 0x1B:
                    escape_.step(c);
                    parameters_.clear();
                    break;
                default:
                    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) put(c);
                    break;
            }
        }
    }

    std::string finish() && {
        if (!line_.empty() && !truncated_) flush_line();
        if (truncated_) output_ += kTruncatedLine;
        return std::move(output_);
    }
    bool truncated() const { return truncated_; }

  private:
    static std::uint64_t count_of(std::string_view p) {
        while (!p.empty() && p.front() == '?')
            p.remove_prefix(1);
        p = p.substr(0, p.find(';'));
        if (!p.empty() && p.front() == '+') p.remove_prefix(1);
        if (p.empty()) return 1;
        std::uint64_t n = 0;
        const auto r = std::from_chars(p.data(), p.data() + p.size(), n);
        if (r.ec != std::errc{} || r.ptr != p.data() + p.size() || n == 0) return 1;
        return n;
    }

    void put(char32_t c) {
        if (line_.size() < column_) line_.resize(column_, U' ');
        if (column_ < line_.size())
            line_[column_] = c;
        else
            line_.push_back(c);
        ++column_;
        if (output_.size() + line_.size() > limit_) {
            truncated_ = true;
            line_.clear();
            column_ = 0;
        }
    }

    void flush_line() {
        std::size_t end = line_.size();
        while (end > 0 && utf8::is_white_space(line_[end - 1]))
            --end;
        std::string text;
        for (std::size_t i = 0; i < end; ++i)
            utf8::append(text, line_[i]);
        if (output_.size() + text.size() + 1 > limit_) {
            truncated_ = true;
            line_.clear();
            column_ = 0;
            return;
        }
        output_ += text + "\n";
    }

    void control_sequence(char32_t f) {
        const std::uint64_t n = count_of(parameters_);
        if (f == 'C') {
            const std::size_t last = std::max(width_ - 1, column_);
            column_ = n >= last - column_ ? last : column_ + n;
        } else if (f == 'D') {
            column_ = n >= column_ ? 0 : column_ - n;
        } else if (f == 'G') {
            column_ = std::min<std::uint64_t>(n - 1, width_ - 1);
        } else if (f == 'K') {
            if (parameters_.empty() || parameters_ == "0") {
                if (column_ < line_.size()) line_.resize(column_);
            } else if (parameters_ == "1") {
                std::fill(line_.begin(), line_.begin() + std::min(column_, line_.size()), U' ');
            } else if (parameters_ == "2") {
                line_.clear();
            }
        }
    }

    std::string output_;
    std::u32string line_;
    std::string parameters_;
    std::size_t column_ = 0;
    std::size_t width_;
    std::size_t limit_;
    bool truncated_ = false;
    Escape escape_;
};

std::string reference_text(const ParsedRecording& parsed, std::size_t limit) {
    ReferenceText text(parsed.header.width, limit);
    for (const Event& e : parsed.events) {
        if (text.truncated()) break;
        if (e.code == "o") text.feed(e.data);
    }
    return redaction::redact(std::move(text).finish());
}

// Pieces of what terminals print; the corpus strings them together at random.
const std::vector<std::string>& fragments() {
    static const std::vector<std::string> all = {
        "\x1b[01;34mdir1\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  notes.txt\r\n",
        "\x1b[38;5;208morange\x1b[39m \x1b[48;2;10;20;30mbg\x1b[49m",
        "plain words ",
        "user@web01:~$ ",
        "progress  10%\rprogress  55%\rprogress 100%\r\n",
        "abc\b\bX",
        "\t",
        "a\tb\tc",
        "\x1b[3D",
        "\x1b[5C",
        "\x1b[999C",
        "\x1b[12G",
        "\x1b[G",
        "\x1b[K",
        "\x1b[0K",
        "\x1b[1K",
        "\x1b[2K",
        "\x1b[5K",
        "\x1b[?25l\x1b[?2004h",
        "\x1b]0;user@web01: ~\x07",
        "\x1b]2;title\x1b\\",
        "\x1b(B",
        "\x1b"
        "7",
        "\x1b[+2C",
        "\x1b[?1;9D",
        "\x1b[" + std::string(40, '7') + "C",
        "\x1b[1\xc3\xa9"
        "C",
        "caf\xc3\xa9 \xe2\x82\xac ",
        "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",              // wide characters
        "e\xcc\x81 a\xcc\x8a\xcc\x8b",                       // combining marks
        "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",  // emoji and a modifier
        "\xc2\xa0\xe3\x80\x80 \xe2\x80\x82",                 // white space beyond ASCII at the end
        "\x01\x7f\xc2\x85\xc2\x9b",
        "\r",
        "\n",
        "\r\n",
        "   \r\n",
        "\x1b",
        "\x1b[",
        std::string(300, 'w'),
        "\xef\xbf\xbd",
    };
    return all;
}

// A deterministic corpus: the generator's raw output only, so every run and platform agree.
struct Corpus {
    std::mt19937 gen{20250301};
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(gen() % n); }

    std::string stream(std::size_t pieces) {
        std::string s;
        for (std::size_t k = 0; k < pieces; ++k)
            s += fragments()[below(fragments().size())];
        return s;
    }
    // The stream cut at arbitrary bytes (a character may be split) into events.
    std::vector<std::string> cut(const std::string& s) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < s.size();) {
            const std::size_t n = std::min(s.size() - at, 1 + below(64));
            out.push_back(s.substr(at, n));
            at += n;
        }
        return out;
    }
};

// Splits at character boundaries only, as events read from a file always are.
std::vector<std::string> whole_characters(const std::vector<std::string>& events) {
    std::string joined;
    for (const auto& e : events)
        joined += e;
    std::vector<std::string> out;
    std::size_t at = 0;
    for (const auto& e : events) {
        std::size_t end = std::min(joined.size(), std::max(at, at + e.size()));
        while (end < joined.size() && (static_cast<unsigned char>(joined[end]) & 0xC0) == 0x80)
            ++end;
        if (end > at) out.push_back(joined.substr(at, end - at));
        at = end;
        if (at >= joined.size()) break;
    }
    return out;
}

class PlainTextReference : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override { redaction::testing::reset(); }
};

TEST_F(PlainTextReference, ParsedEventsGiveTheReferenceTextAtEveryWidthAndBound) {
    Corpus corpus;
    const std::uint16_t widths[] = {80, 7, 0, 200};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 150) redaction::register_secret("zq7-secret-42");
        std::string stream = corpus.stream(1 + corpus.below(40));
        if (round >= 150 && corpus.below(2) == 0)
            stream.insert(corpus.below(stream.size()), "pw zq7-secret-42 ok");
        ParsedRecording p;
        p.header.version = 2;
        p.header.width = widths[round % 4];
        p.header.height = 24;
        double t = 0;
        for (auto& d : whole_characters(corpus.cut(stream))) {
            p.events.push_back({t += 0.1, "o", d});
            if (corpus.below(8) == 0) p.events.push_back({t += 0.1, "r", "100x30"});
            if (corpus.below(8) == 0) p.events.push_back({t += 0.1, "i", "ls\r"});
        }
        const std::size_t full = reference_text(p, kPlainTextLimit).size();
        for (const std::size_t limit : {kPlainTextLimit, corpus.below(full + 2), std::size_t{0}}) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            ASSERT_EQ(plain_text(p, limit), reference_text(p, limit));
        }
    }
}

TEST_F(PlainTextReference, AStoredFileGivesTheReferenceTextOfItsMaskedEvents) {
    test::TempDir dir;
    const fs::path folder = dir / "recordings";
    fs::create_directories(folder);
    Corpus corpus;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 30) redaction::register_secret("zq7-secret-42");
        std::string stream = corpus.stream(1 + corpus.below(60));
        if (round >= 30) {
            // Printed in two pieces, and once with a carriage return over it.
            stream.insert(corpus.below(stream.size()), "pw zq7-secret-42\r\n");
            stream.insert(corpus.below(stream.size()), "zq7-secret-42\rxx");
        }
        std::string text = header_line({.session_id = "term-1", .kind = "ssh"}, 80, 24, 1740821400);
        double t = 0;
        for (const auto& d : corpus.cut(stream)) {
            // Raw bytes: a character cut in two is invalid in the file and read as U+FFFD.
            text += "[" + format_time(t += 0.1) + ", \"o\", \"";
            for (const char ch : d) {
                const auto b = static_cast<unsigned char>(ch);
                if (b < 0x20 || ch == '"' || ch == '\\') {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", b);
                    text += esc;
                } else {
                    text += ch;
                }
            }
            text += "\"]\n";
            if (corpus.below(6) == 0) text += event_line(t += 0.1, 'r', "120x40");
            if (corpus.below(6) == 0) text += "not an event\n";
        }
        if (round >= 30 && round % 2 == 0) {
            // Output ending in what could begin the secret, which masking holds back to the end.
            text += event_line(t += 0.1, 'o', "end zq7-sec");
            text += event_line(t += 0.1, 'r', "100x30");
        }
        if (corpus.below(2) == 0) text += "[9.5, \"o\", \"half";  // a half-written last line
        const std::string id = "3f2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
        test::write_file(recording_path(folder, id), text, 0600);

        auto opened = open_recording(folder, id);
        ASSERT_TRUE(opened);
        auto parsed = parsed_events(*opened);
        ASSERT_TRUE(parsed);
        auto read = read_plain_text(folder, id);
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_EQ(*read, reference_text(*parsed, kPlainTextLimit));
        if (round >= 30) {
            EXPECT_EQ(read->find("zq7-secret-42"), std::string::npos);
        }
    }
}

TEST_F(PlainTextReference, AFileWithoutAHeaderIsRefusedAsBefore) {
    test::TempDir dir;
    const fs::path folder = dir / "recordings";
    fs::create_directories(folder);
    const std::string id = "3f2b8c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    for (const std::string& text : {std::string(), std::string("\n[0.1, \"o\", \"a\"]\n"),
                                    std::string("{\"version\":1,\"width\":80,\"height\":24}\n")}) {
        test::write_file(recording_path(folder, id), text, 0600);
        auto read = read_plain_text(folder, id);
        ASSERT_FALSE(read);
        EXPECT_EQ(kind_of(read.error()), ErrorKind::invalid_data);
        EXPECT_EQ(read.error().message(), kNotAsciicast);
    }
}

}  // namespace
}  // namespace klv::session_recording
