// The screen model's own shortcuts (colour sequences dropped before libvterm, runs of plain text
// written straight into the grid) against libvterm doing all of it: output given one byte at a
// time leaves the model no run and no whole sequence to act on, so each stream must show the same
// text however it is cut. Also output libvterm cannot take, and the registry's hand-over of
// output to the screen worker.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "terminal/screen/model.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::terminal::screen {
namespace {

using namespace std::chrono_literals;

std::string shown(std::uint16_t cols, std::uint16_t rows, const std::string& bytes,
                  std::size_t chunk) {
    auto model = make_screen_model(cols, rows);
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        model->process(std::string_view(bytes).substr(at, chunk));
    return shown_text(*model);
}

struct Stream {
    std::string what;
    std::uint16_t cols, rows;
    std::string bytes;
};

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::vector<Stream> streams() {
    const std::string q20(20, 'q');
    std::vector<Stream> out = {
        {"coloured lines longer than the row", 20, 6,
         repeated("\x1B[01;34mfile-one.txt\x1B[0m  \x1B[01;32mfile-two.sh\x1B[0m  "
                  "\x1B[38;5;208mthird-file-name\x1B[m\r\n",
                  9)},
        {"line drawing in G0", 30, 3, "\x1B(0lqqqqqqqqqqqqqqqqqqqqk\x1B(B then plain text again"},
        {"line drawing through SO and SI", 30, 3, "\x1B)0\x0E" + q20 + "\x0F\r\n" + q20},
        {"a single shift", 30, 3, "\x1B*0\x1BN" + q20},
        {"a UK set", 30, 3, "\x1B(A################ pound signs"},
        {"a multi-byte designation", 30, 3, "\x1B$B" + q20},
        {"reset after line drawing", 30, 3,
         "\x1B(0\x1B"
         "c" +
             q20},
        {"insert mode", 40, 3, "0123456789abcdefghij\r\x1B[4hINSERTED-TEXT-LONG-ENOUGH"},
        {"insert mode among other modes", 40, 3,
         "0123456789abcdefghij\r\x1B[20;4hINSERTED-TEXT-LONG-ENOUGH"},
        {"insert mode off again", 40, 3,
         "0123456789abcdefghij\r\x1B[4h\x1B[4lREPLACING-TEXT-LONG-ENOUGH"},
        {"left and right margins", 40, 6,
         "\x1B[?69h\x1B[5;30s\x1B[1;5Habcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ"},
        {"a run over wide characters", 20, 4,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5"
         "\r\nx\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\nabcdefghijklmnopq\x1B[2;"
         "1Habcdefghijklmnopq"},
        {"a combining mark after a run", 30, 3, "abcdefghijklmnopqrs\xCC\x81t"},
        {"a double-width line", 40, 3, "\x1B#6abcdefghijklmnopqrstuvwxyz0123456789"},
        {"colour inside a title", 40, 3, "\x1B]0;title\x1B[31mvisible text after the title"},
        {"colour inside a device control string", 40, 3,
         "\x1BPq\x1B[1m\x1B\\after the device control string"},
        {"a row filled exactly, then more", 20, 4,
         "abcdefghijklmnopqrst"
         "abcdefghijklmnopqrstuvwxyz\r\n" +
             std::string(20, 'z') + "\r\nend"},
        {"a repeat of the last character", 40, 3, "abcdefghijklmnopqrstu\x1B[5b"},
        {"autowrap off", 20, 3,
         "\x1B[?7l" + std::string(45, 'w') + "\x1B[?7h" + std::string(25, 'v')},
        {"a tab inside text", 40, 3, "a\tbcdefghijklmnopqrstuvwxyz\tend of the line"},
        {"text in a scroll region", 30, 6,
         "\x1B[2;4r\x1B[4;1H" + repeated("line of text that is long enough\r\n", 5) + "\x1B[r"},
        {"the alternate screen", 30, 4,
         "normal text of the main screen\x1B[?1049h\x1B[Hthe alternate screen's long text"},
        {"twenty-one arguments", 30, 3,
         "before \x1B[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21m after the text"},
        {"an escape before a byte of text", 30, 3, "\x1B\xC3\xA9 and then some plain text here"},
    };
    std::ifstream manifest(std::string(KLV_SCREEN_STREAMS) + "/manifest.txt");
    Stream s;
    while (manifest >> s.what >> s.cols >> s.rows) {
        std::ifstream in(std::string(KLV_SCREEN_STREAMS) + "/" + s.what + ".bin", std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        out.push_back(s);
    }
    return out;
}

TEST(ScreenModelChunks, EveryStreamShowsTheSameHoweverItIsCut) {
    const auto all = streams();
    ASSERT_GE(all.size(), 30u);
    for (const auto& s : all) {
        SCOPED_TRACE(s.what);
        const std::string by_byte = shown(s.cols, s.rows, s.bytes, 1);
        EXPECT_FALSE(by_byte.empty());
        EXPECT_EQ(shown(s.cols, s.rows, s.bytes, s.bytes.size()), by_byte);
        EXPECT_EQ(shown(s.cols, s.rows, s.bytes, 5), by_byte);
        EXPECT_EQ(shown(s.cols, s.rows, s.bytes, 64), by_byte);
    }
}

TEST(ScreenModelChunks, WhatTheModelShowsOfOutputLibvtermCannotTakeOrMustMap) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    std::string many;  // more arguments than libvterm has room for
    for (int i = 1; i <= 40; ++i)
        many += std::to_string(i) + (i % 2 ? ";" : ":");
    const Case cases[] = {
        {"seventeen SGR arguments", "a\x1B[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mb", "ab"},
        {"forty arguments of a mode", "a\x1B[?" + many + "1hb", "ab"},
        {"forty arguments with a line feed inside", "a\x1B[" + many + "\n1Hb", "a\n b"},
        {"sixteen arguments still reach libvterm", "a\x1B[1;3" + repeated(";1", 14) + "Hb", "a b"},
        {"insert mode", "0123456789abcdefghij\r\x1B[4hINSERTED-TEXT-LONG-ENOUGH",
         "INSERTED-TEXT-LONG-ENOUGH0123456789abcde"},
        {"line drawing", "\x1B(0lqqqqqqqqqqqqqqqqk\x1B(Bx",
         "\xE2\x94\x8C" + repeated("\xE2\x94\x80", 16) + "\xE2\x94\x90x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(40, 3, c.bytes, c.bytes.size()), c.text) << c.what;
        EXPECT_EQ(shown(40, 3, c.bytes, 1), c.text) << c.what << ", a byte at a time";
    }
}

// Output handed to the screen worker is interpreted without any reader asking, and a reader sees
// all of it, whether it arrived in small chunks or in one larger than the worker's limit.
TEST(ScreenModelChunks, TheWorkerAndTheReadersSeeEveryByte) {
    std::string lines;
    for (int i = 0; lines.size() < 3 * kPendingLimit; ++i)
        lines += "\x1B[32mline " + std::to_string(i) + "\x1B[0m of the output\r\n";
    lines += "the last line";
    const std::string expected = shown(60, 5, lines, lines.size());
    for (const std::size_t chunk : {std::size_t{4096}, lines.size()}) {
        SCOPED_TRACE(chunk);
        auto entry = register_screen({.session_id = "handed-over"}, 60, 5);
        for (std::size_t at = 0; at < lines.size(); at += chunk) {
            std::lock_guard lock(entry->mutex);
            append_output(*entry, std::string_view(lines).substr(at, chunk));
            EXPECT_LE(entry->pending.size() - entry->pending_from, kPendingLimit);
        }
        // The worker catches up by itself.
        test::eventually(
            [&] {
                std::lock_guard lock(entry->mutex);
                return entry->pending.size() == entry->pending_from;
            },
            10s, 5ms);
        {
            std::lock_guard lock(entry->mutex);
            EXPECT_EQ(entry->pending.size(), entry->pending_from);
        }
        EXPECT_EQ(screen_text("handed-over"), expected);
        // A reader right after the output sees it, without waiting for the worker.
        {
            std::lock_guard lock(entry->mutex);
            append_output(*entry, "\r\n" + std::string(3000, 'x') + "\r\nafter");
        }
        EXPECT_TRUE(screen_text("handed-over")->ends_with("xxx\nafter"));
        remove("handed-over");
    }
}

}  // namespace
}  // namespace klv::terminal::screen
