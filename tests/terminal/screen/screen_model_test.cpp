// The screen model and the registry's readers: the text a terminal shows against tmux as the
// oracle (the same recorded streams through a real PTY into both), the picture of a screen drawn
// again on a fresh terminal (our model and tmux), the application-cursor mode after tput through
// a real PTY, the listing and its JSON, masking, and reading while the output thread feeds.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "models/record.hpp"
#include "store/redaction/redaction.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal/screen/model.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::terminal::screen {
namespace {

using namespace std::chrono_literals;

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

SessionMeta ssh_meta(std::string id) {
    return {.session_id = std::move(id),
            .server_id = "srv-1",
            .server_name = "web",
            .environment = "production"};
}

// Runs the program on a real PTY of the size and feeds everything it prints, chunk by chunk as
// the PTY gives it, to the entry.
void feed_from_pty(ScreenEntry& entry, const std::vector<std::string>& argv, std::uint16_t cols,
                   std::uint16_t rows) {
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(entry.mutex);
            append_output(entry, std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the program has ended and the slave is closed
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Lines with trailing white space removed and empty lines at the end dropped.
std::string trimmed_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.emplace_back(utf8::trim_end(line));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

// tmux running `cat` of the stream in a pane of the size, on a server of its own.
class Tmux {
  public:
    Tmux(const std::filesystem::path& stream, std::uint16_t cols, std::uint16_t rows) {
        std::ofstream(dir_ / "tmux.conf") << "set -g status off\n";
        socket_ = (dir_ / "sock").string();
        const std::string command = "cat '" + stream.string() + "'; tmux -S '" + socket_ +
                                    "' wait-for -S fed; exec sleep 600";
        auto started = test::run_process(
            {"/usr/bin/tmux", "-S", socket_, "-f", (dir_ / "tmux.conf").string(), "new-session",
             "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command},
            {.env = {{"TERM", "xterm-256color"}, {"TMUX", std::nullopt}}});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        auto fed = test::run_process({"/usr/bin/tmux", "-S", socket_, "wait-for", "fed"},
                                     {.env = {{"TMUX", std::nullopt}}});
        EXPECT_EQ(fed.exit_code, 0) << fed.err;
    }
    ~Tmux() {
        test::run_process({"/usr/bin/tmux", "-S", socket_, "kill-server"},
                          {.env = {{"TMUX", std::nullopt}}});
    }
    std::string capture() const {
        auto shown = test::run_process({"/usr/bin/tmux", "-S", socket_, "capture-pane", "-p", "-J"},
                                       {.env = {{"TMUX", std::nullopt}}});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        return trimmed_lines(shown.out);
    }

    // The cursor's column and row, counted from 0.
    std::string cursor() const {
        auto shown = test::run_process(
            {"/usr/bin/tmux", "-S", socket_, "display-message", "-p", "#{cursor_x} #{cursor_y}"},
            {.env = {{"TMUX", std::nullopt}}});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        return std::string(utf8::trim_end(shown.out));
    }

  private:
    test::TempDir dir_;
    std::string socket_;
};

struct Stream {
    std::string name;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

std::vector<Stream> streams() {
    std::ifstream in(std::string(KLV_SCREEN_STREAMS) + "/manifest.txt");
    std::vector<Stream> out;
    Stream s;
    while (in >> s.name >> s.cols >> s.rows)
        out.push_back(s);
    return out;
}

TEST(ScreenModel, TheScreenTextIsWhatTmuxShowsForTheSameStream) {
    const auto all = streams();
    ASSERT_GE(all.size(), 9u);
    for (const auto& s : all) {
        SCOPED_TRACE(s.name);
        const std::filesystem::path file = std::string(KLV_SCREEN_STREAMS) + "/" + s.name + ".bin";
        auto entry = register_screen(ssh_meta("oracle-" + s.name), s.cols, s.rows);
        ASSERT_NO_FATAL_FAILURE(feed_from_pty(*entry, {"cat", file.string()}, s.cols, s.rows));
        const std::string ours = *screen_text("oracle-" + s.name);
        EXPECT_FALSE(ours.empty());
        Tmux tmux(file, s.cols, s.rows);
        // tmux reads the pane's output on its own schedule: its text is taken again until it
        // shows the stream, for at most a few seconds.
        std::string theirs;
        test::eventually([&] { return (theirs = tmux.capture()) == ours; }, 5s, 20ms);
        EXPECT_EQ(ours, theirs);
        remove("oracle-" + s.name);
    }
}

TEST(ScreenModel, ApplicationCursorFollowsTputThroughAPty) {
    auto entry = register_screen(ssh_meta("keys"), 80, 24);
    EXPECT_FALSE(application_cursor("keys"));
    ASSERT_NO_FATAL_FAILURE(feed_from_pty(*entry, {"tput", "smkx"}, 80, 24));
    EXPECT_TRUE(application_cursor("keys"));
    EXPECT_TRUE(application_cursor("keys"));  // asking changes nothing
    ASSERT_NO_FATAL_FAILURE(feed_from_pty(*entry, {"tput", "rmkx"}, 80, 24));
    EXPECT_FALSE(application_cursor("keys"));
    EXPECT_FALSE(application_cursor("never-registered"));
    remove("keys");
}

std::string shown_after(std::uint16_t cols, std::uint16_t rows, const std::string& bytes) {
    auto entry = register_screen(ssh_meta("shown"), cols, rows);
    {
        std::lock_guard lock(entry->mutex);
        append_output(*entry, bytes);
    }
    auto text = screen_text("shown");
    remove("shown");
    return text.value_or("<none>");
}

TEST(ScreenModel, ScreenTextCases) {
    struct Case {
        const char* what;
        std::uint16_t cols, rows;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"nothing on the screen", 20, 5, "", ""},
        {"a prompt with three spaces", 20, 5, "$   ", "$"},
        {"a wrapped line is one line", 5, 4, "abcdefghij\r\nk", "abcdefghij\nk"},
        {"wrapping on the bottom row", 5, 2, "x\r\nabcdefg", "abcdefg"},
        {"a CR LF at the last column does not join", 5, 4, "abcde\r\nfg", "abcde\nfg"},
        {"a wide character that does not fit wraps", 5, 3, "abcd\xE4\xB8\x80z",
         "abcd\xE4\xB8\x80z"},
        {"gaps become spaces", 20, 3, "a\x1B[1;6Hb", "a    b"},
        {"replies are dropped", 20, 3, "x\x1B[c\x1B[6n\x1B[5ny", "xy"},
        {"the alternate screen in", 20, 4, "normal\x1B[?1049h\x1B[Halt", "alt"},
        {"the alternate screen out", 20, 4, "normal\x1B[?1049h\x1B[Halt\x1B[?1049l", "normal"},
        {"the alternate screen is cleared on entry", 20, 4,
         "\x1B[?1049hold\x1B[?1049l\x1B[?1049hnew", "new"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_after(c.cols, c.rows, c.bytes), c.text) << c.what;
}

struct Redrawn {
    std::string text;
    ScreenCursor cursor;
    bool alternate = false;
    bool operator==(const Redrawn&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Redrawn& r) {
    return out << "\"" << r.text << "\" at " << r.cursor.row << "," << r.cursor.col
               << (r.alternate ? " (alternate)" : "");
}
Redrawn state_of(const ScreenModel& model) {
    return {shown_text(model), model.cursor(), model.alternate_active()};
}

// The picture of a screen drawn on a fresh terminal of the same size shows the same text, with
// the cursor at the same place and the same screen (normal or alternate) shown.
TEST(ScreenModel, ARedrawShowsTheSameScreenOnAFreshTerminal) {
    struct Case {
        const char* what;
        std::uint16_t cols, rows;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"nothing on the screen", 20, 5, ""},
        {"only the cursor moved", 20, 5, "\x1B[3;7H"},
        {"a prompt waiting for input", 20, 5, "$ ls\r\nfile\r\n$ "},
        {"the cursor inside the text", 20, 5, "abcdef\x1B[1;3H"},
        {"the cursor below the text", 20, 5, "x\r\n\r\n\r\n"},
        {"gaps inside a row", 20, 3, "a\x1B[1;6Hb\x1B[3;1Hc"},
        {"a wrapped line", 5, 4, "abcdefghij\r\nk"},
        {"wrapping on the bottom row", 5, 2, "x\r\nabcdefg"},
        {"a line ending at the last column", 5, 4, "abcde\r\nfg"},
        {"a wide character that does not fit wraps", 5, 3, "abcd\xE4\xB8\x80z"},
        {"wide and combining characters", 20, 3, "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 x"},
        {"the alternate screen", 20, 4, "normal\x1B[?1049h\x1B[2;3Halt"},
        {"back from the alternate screen", 20, 4, "normal\x1B[?1049hx\x1B[?1049l"},
        {"scrolled past the top", 10, 3, "1\r\n2\r\n3\r\n4\r\n5"},
    };
    for (const auto& s : streams()) {
        std::ifstream in(std::string(KLV_SCREEN_STREAMS) + "/" + s.name + ".bin", std::ios::binary);
        cases.push_back(
            {"stream", s.cols, s.rows, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto seen = make_screen_model(c.cols, c.rows);
        seen->process(c.bytes);
        const std::string picture = redraw(*seen);
        auto fresh = make_screen_model(c.cols, c.rows);
        fresh->process(picture);
        EXPECT_EQ(state_of(*fresh), state_of(*seen)) << picture;
        if (c.bytes.empty()) {
            EXPECT_EQ(picture, "");
        }
    }
}

// The same picture through tmux, a terminal of its own: it shows the stream's text with the
// cursor where our model has it.
TEST(ScreenModel, TmuxShowsARedrawAsTheStreamItself) {
    test::TempDir dir;
    for (const auto& s : streams()) {
        SCOPED_TRACE(s.name);
        const std::filesystem::path file = std::string(KLV_SCREEN_STREAMS) + "/" + s.name + ".bin";
        std::ifstream in(file, std::ios::binary);
        auto seen = make_screen_model(s.cols, s.rows);
        seen->process(std::string(std::istreambuf_iterator<char>(in), {}));
        const std::filesystem::path picture = dir.path() / (s.name + ".redraw");
        std::ofstream(picture, std::ios::binary) << redraw(*seen);
        Tmux tmux(picture, s.cols, s.rows);
        const std::string want = trimmed_lines(shown_text(*seen));
        const ScreenCursor at = seen->cursor();
        const std::string cursor = std::to_string(at.col) + " " + std::to_string(at.row);
        std::string text, where;
        test::eventually(
            [&] { return (text = tmux.capture()) == want && (where = tmux.cursor()) == cursor; },
            5s, 20ms);
        EXPECT_EQ(text, want);
        EXPECT_EQ(where, cursor);
    }
}

TEST(ScreenModel, ZeroSizesAndResizeKeepAtLeastOneRowAndColumn) {
    auto entry = register_screen(
        {.session_id = "local-1", .kind = SessionKind::local, .shell = "/bin/bash"}, 0, 0);
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].rows, 1);
    EXPECT_EQ(listed[0].cols, 1);
    {
        std::lock_guard lock(entry->mutex);
        append_output(*entry, "abc");
        resize(*entry, 40, 10);
        append_output(*entry, "\r\nxyz");
    }
    EXPECT_EQ(screen_text("local-1"), "c\nxyz");
    remove("local-1");
}

TEST(ScreenRegistry, ListIsInRegistrationOrderAndItsJsonExact) {
    const auto first_sequence = SEQUENCE.load();
    register_screen(ssh_meta("b-second"), 100, 30);
    register_screen({.session_id = "a-local", .kind = SessionKind::local}, 80, 24);
    register_screen(ssh_meta("c-third"), 120, 40);
    {
        auto e = get("a-local");
        std::lock_guard lock(e->mutex);
        e->exited = true;
        e->opened_at = std::chrono::system_clock::time_point(std::chrono::seconds(1797217509)) +
                       std::chrono::milliseconds(750);
    }
    {
        auto e = get("b-second");
        std::lock_guard lock(e->mutex);
        EXPECT_EQ(e->sequence, first_sequence);
        e->opened_at = std::chrono::system_clock::time_point(std::chrono::seconds(1797217509));
    }
    auto listed = list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].session_id, "b-second");
    EXPECT_EQ(listed[1].session_id, "a-local");
    EXPECT_EQ(listed[2].session_id, "c-third");
    EXPECT_EQ(records::write(listed[0]),
              R"({"session_id":"b-second","kind":"ssh","server_id":"srv-1","server_name":"web",)"
              R"("environment":"production","shell":null,"opened_at":"2026-12-14T03:05:09Z",)"
              R"("exited":false,"rows":30,"cols":100})");
    EXPECT_EQ(records::write(listed[1]),
              R"({"session_id":"a-local","kind":"local","server_id":null,"server_name":null,)"
              R"("environment":null,"shell":null,"opened_at":"2026-12-14T03:05:09Z",)"
              R"("exited":true,"rows":24,"cols":80})");
    auto m = meta("a-local");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->exited);
    EXPECT_EQ(m->meta.kind, SessionKind::local);
    EXPECT_FALSE(meta("nobody"));
    EXPECT_FALSE(screen_text("nobody"));
    EXPECT_FALSE(recent_text("nobody", 10));
    for (const char* id : {"a-local", "b-second", "c-third"})
        remove(id);
}

TEST(ScreenRegistry, PruningRemovesTheOldestEndedEntriesAboveSixtyFour) {
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        ids.push_back("p-" + std::to_string(i));
        auto e = register_screen(ssh_meta(ids.back()), 80, 24);
        if (i % 6 == 3) {  // ten of them have ended: 3, 9, ..., 57
            std::lock_guard lock(e->mutex);
            e->exited = true;
        }
    }
    ASSERT_EQ(list().size(), 64u);
    register_screen(ssh_meta("p-64"), 80, 24);
    EXPECT_EQ(list().size(), 64u);
    EXPECT_FALSE(get("p-3"));  // the ended entry registered first
    EXPECT_TRUE(get("p-9"));
    EXPECT_TRUE(get("p-64"));
    // With none ended, nothing goes.
    for (const auto& info : list())
        remove(info.session_id);
    for (int i = 0; i < 65; ++i)
        register_screen(ssh_meta("q-" + std::to_string(i)), 80, 24);
    EXPECT_EQ(list().size(), 65u);
    for (const auto& info : list())
        remove(info.session_id);
}

TEST(ScreenRegistry, KnownSecretsAreMaskedOnScreenAndAcrossTheRecentCut) {
    redaction::register_secret("zq7-secret-42");
    auto entry = register_screen(ssh_meta("masked"), 40, 5);
    {
        std::lock_guard lock(entry->mutex);
        append_output(*entry, "pw: zq7-secret-42\r\nend");
    }
    EXPECT_EQ(screen_text("masked"), "pw: " + kMask + "\nend");
    // The last 8 characters of the raw text would hold the secret's tail "-42\nend".
    EXPECT_EQ(recent_text("masked", 4), "\nend");
    EXPECT_EQ(recent_text("masked", 10), kMask + "\nend");
    EXPECT_EQ(recent_text("masked", 100), "pw: " + kMask + "\nend");
    remove("masked");
    redaction::testing::reset();
}

TEST(ScreenRegistry, TwoHundredThousandBytesLeaveTheNewestOutput) {
    auto entry = register_screen(ssh_meta("flood"), 80, 24);
    std::string all;
    for (int i = 0; all.size() < 200000; ++i)
        all += "output line " + std::to_string(i) + "\n";
    {
        std::lock_guard lock(entry->mutex);
        for (std::size_t at = 0; at < all.size(); at += 4096)
            append_output(*entry, std::string_view(all).substr(at, 4096));
    }
    auto recent = recent_text("flood", 1'000'000);
    ASSERT_TRUE(recent);
    EXPECT_GE(recent->size(), 98304u);
    EXPECT_LE(recent->size(), 131072u);
    EXPECT_TRUE(all.ends_with(*recent));
    remove("flood");
}

TEST(ScreenRegistry, RecentTextOfTenOnFourCharacters) {
    auto entry = register_screen(ssh_meta("short"), 40, 5);
    {
        std::lock_guard lock(entry->mutex);
        append_output(*entry, "\xC3\xA9t\xC3\xA9!");
    }
    EXPECT_EQ(recent_text("short", 10), "\xC3\xA9t\xC3\xA9!");
    EXPECT_EQ(recent_text("short", 2), "\xC3\xA9!");
    remove("short");
}

TEST(ScreenRegistry, ProductionIsReadAsEveryGateReadsIt) {
    SessionMeta m = ssh_meta("x");
    EXPECT_TRUE(m.is_production());
    m.environment = "Production";
    EXPECT_TRUE(m.is_production());
    m.environment = "staging";
    EXPECT_FALSE(m.is_production());
    m.environment.reset();
    EXPECT_FALSE(m.is_production());
}

// Readers see the state between two chunks while the output thread feeds.
TEST(ScreenRegistry, ReadingWhileTheOutputThreadFeeds) {
    auto entry = register_screen(ssh_meta("busy"), 80, 24);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < 3000; ++i) {
            std::lock_guard lock(entry->mutex);
            append_output(*entry, "line " + std::to_string(i) + " \xE6\x97\xA5\xE6\x9C\xAC\r\n");
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        auto text = screen_text("busy");
        ASSERT_TRUE(text);
        EXPECT_TRUE(utf8::is_valid(*text));
        (void)recent_text("busy", 50);
        (void)application_cursor("busy");
        (void)list();
        ++reads;
    }
    feeder.join();
    EXPECT_GT(reads, 0);
    auto text = screen_text("busy");
    EXPECT_TRUE(text->ends_with("line 2999 \xE6\x97\xA5\xE6\x9C\xAC")) << *text;
    remove("busy");
}

}  // namespace
}  // namespace klv::terminal::screen
