#include "app/startup_report/startup_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/redaction/redaction.hpp"
#include "support/temp_dir.hpp"

namespace klv::startup_report {
namespace {
namespace fs = std::filesystem;

const std::string M(redaction::kMask);

// Every test gets its own home and temporary folder, and no log open.
class StartupLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::close_log();
        redaction::testing::reset();
        env_.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("XDG_STATE_HOME", std::nullopt)
            .set("TMPDIR", tmp_.path().string());
    }
    void TearDown() override {
        testing::close_log();
        redaction::testing::reset();
    }
    fs::path data_log() const {
        return home_ / ".local/share/app.kelvantrim.desktop/logs/startup.log";
    }
    fs::path temp_log() const {
        return tmp_ / fmt::format("Kelvantrim-startup-{}.log", ::getpid());
    }

    test::TempDir home_, tmp_;
    test::ScopedEnv env_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file must end with a whole line";
    return out;
}

TEST_F(StartupLogTest, CandidatesInOrder) {
    env_.set("XDG_STATE_HOME", "relative/state");
    auto c = candidate_paths();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].path, data_log());
    EXPECT_FALSE(c[0].shared_temp);
    EXPECT_EQ(c[1].path, home_ / ".local/state/Kelvantrim/startup.log");
    EXPECT_EQ(c[2].path, temp_log());
    EXPECT_TRUE(c[2].shared_temp);

    env_.set("XDG_DATA_HOME", "/xdg/data").set("XDG_STATE_HOME", "/xdg/state");
    c = candidate_paths();
    EXPECT_EQ(c[0].path, "/xdg/data/app.kelvantrim.desktop/logs/startup.log");
    EXPECT_EQ(c[1].path, "/xdg/state/Kelvantrim/startup.log");
}

TEST_F(StartupLogTest, SharedTempPathComparesComponents) {
    EXPECT_TRUE(is_shared_temp_path("/tmp/x.log", "/tmp/"));
    EXPECT_TRUE(is_shared_temp_path("/tmp//x.log", "/tmp"));
    EXPECT_FALSE(is_shared_temp_path("/tmp/sub/x.log", "/tmp"));
    EXPECT_FALSE(is_shared_temp_path("/tmpx/x.log", "/tmp"));
}

TEST_F(StartupLogTest, StartLineAndLineFormat) {
    init();
    ASSERT_EQ(log_path(), data_log());
    info("hello   \n\n");
    warn("two\nlines ");
    write("PANIC", "p");
    auto lines = lines_of(test::read_file(data_log()));
    ASSERT_EQ(lines.size(), 5u);
    const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            ts +
            fmt::format(R"( INFO  === Kelvantrim 0\.8\.0 starting \(pid {}, linux x86_64\) ===)",
                        ::getpid()))))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(ts + " INFO  hello"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(ts + " WARN  two"))) << lines[2];
    EXPECT_EQ(lines[3], "lines");  // inner newlines are kept
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(ts + " PANIC p"))) << lines[4];
    struct stat st {};
    ASSERT_EQ(::stat(data_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupLogTest, InitTwiceKeepsTheFirstLog) {
    init();
    init();
    EXPECT_EQ(lines_of(test::read_file(data_log())).size(), 1u);
}

TEST_F(StartupLogTest, WarnAndErrorMaskSecretsOnStderrAndInTheLog) {
    redaction::register_secret("pa55word!");
    init();
    ::testing::internal::CaptureStderr();
    warn("login with pa55word! failed");
    error("again pa55word!");
    info("quiet pa55word!");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "login with " + M + " failed\nagain " + M + "\n");
    std::string log = test::read_file(data_log());
    EXPECT_EQ(log.find("pa55word!"), std::string::npos);
    EXPECT_NE(log.find("WARN  login with " + M + " failed\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  quiet " + M + "\n"), std::string::npos);
}

TEST_F(StartupLogTest, NoLogOpenWritesNothingButStillPrints) {
    ::testing::internal::CaptureStderr();
    info("a");
    warn("b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "b\n");
    EXPECT_FALSE(log_path().has_value());
}

TEST_F(StartupLogTest, FallsBackToAnExclusiveTempFile) {
    // A file where the folders should be makes the first two candidates fail.
    test::write_file(home_ / ".local", "not a folder");
    init();
    ASSERT_EQ(log_path(), temp_log());
    struct stat st {};
    ASSERT_EQ(::stat(temp_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupLogTest, PlantedTempFileOrLinkIsNeverOpened) {
    test::write_file(home_ / ".local", "not a folder");
    for (bool as_link : {false, true}) {
        testing::close_log();
        fs::remove(temp_log());
        const fs::path victim = tmp_ / "victim";
        test::write_file(victim, "keep me");
        if (as_link)
            fs::create_symlink(victim, temp_log());
        else
            test::write_file(temp_log(), "leftover");
        ::testing::internal::CaptureStderr();
        init();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(log_path().has_value());
        EXPECT_EQ(err.rfind("Kelvantrim: could not open a startup log in any of [\"", 0), 0u)
            << err;
        EXPECT_NE(err.find(fmt::format("\"{}\"]\n", temp_log().string())), std::string::npos)
            << err;
        EXPECT_EQ(test::read_file(victim), "keep me");
    }
}

// Whatever is planted where the log goes, other than a regular file of this user, is left alone
// and the log goes to the next candidate; a FIFO never blocks the start.
TEST_F(StartupLogTest, OnlyARegularFileOfTheUserIsOpened) {
    const fs::path victim = home_ / "victim";
    const fs::path state_log = home_ / ".local/state/Kelvantrim/startup.log";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needs_root = false;
    } cases[] = {
        {"fifo without a reader", [&] { ASSERT_EQ(::mkfifo(data_log().c_str(), 0600), 0); }},
        {"link to a file", [&] { fs::create_symlink(victim, data_log()); }},
        {"dangling link", [&] { fs::create_symlink(home_ / "nowhere", data_log()); }},
        {"folder", [&] { fs::create_directories(data_log() / "x"); }},
        {"file of another user",
         [&] {
             test::write_file(data_log(), "keep me", 0666);
             ASSERT_EQ(::chown(data_log().c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        testing::close_log();
        fs::remove_all(home_ / ".local");
        test::write_file(victim, "keep me");
        fs::create_directories(data_log().parent_path());
        c.plant();
        init();
        EXPECT_EQ(log_path(), state_log);
        EXPECT_EQ(lines_of(test::read_file(state_log)).size(), 1u);
        EXPECT_EQ(test::read_file(victim), "keep me");
        EXPECT_FALSE(fs::exists(home_ / "nowhere"));
    }
    // A FIFO that has a reader opens, but is no log either.
    testing::close_log();
    fs::remove_all(home_ / ".local");
    fs::create_directories(data_log().parent_path());
    ASSERT_EQ(::mkfifo(data_log().c_str(), 0600), 0);
    const int reader = ::open(data_log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    init();
    EXPECT_EQ(log_path(), state_log);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    ::close(reader);
}

// On a full disk the log counts only what it wrote, and the fatal report points at the log only
// when its details reached it.
TEST_F(StartupLogTest, AFullDiskIsNeitherCountedNorNamed) {
    test::SmallTmpfs disk(data_log().parent_path(), 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    test::TempDir bin;
    const fs::path record = bin / "zenity.args";
    test::write_recording_program(bin.path(), "zenity", record);
    env_.set("PATH", bin.path().string());
    disk.fill();
    init();
    ASSERT_EQ(log_path(), data_log()) << "the file opens: only its lines fail";
    ::testing::internal::CaptureStderr();
    report_fatal("the disk is full", false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, fatal_text("the disk is full", false, std::nullopt) + "\n");
    EXPECT_NE(test::read_file(record).find("No startup log could be written."), std::string::npos);

    // Lines lost while the disk is full do not bring the next rotation nearer.
    for (int i = 0; i < 300; ++i)
        info(std::string(1000, 'l'));
    disk.release();
    info("after");
    EXPECT_FALSE(fs::exists(data_log().string() + ".1"));
    auto lines = lines_of(test::read_file(data_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" INFO  after"));
    ::testing::internal::CaptureStderr();
    report_fatal("with room again", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fatal_text("with room again", false, data_log()) + "\n");
}

TEST_F(StartupLogTest, ExistingLogIsAppendedOrMovedAsideWhenOpened) {
    for (size_t size : {kMaxLogBytes, kMaxLogBytes + 1}) {
        test::write_file(data_log().string() + ".1", "old generation\n");
        test::write_file(data_log(), std::string(size - 1, 'x') + "\n", 0600);
        auto fd = open_log_file(data_log(), false);
        ASSERT_TRUE(fd.has_value());
        ASSERT_EQ(::write(*fd, "new\n", 4), 4);
        ::close(*fd);
        const auto current = test::read_file(data_log());
        const auto older = test::read_file(data_log().string() + ".1");
        if (size == kMaxLogBytes) {
            EXPECT_EQ(current.size(), size + 4);  // appended
            EXPECT_EQ(older, "old generation\n");
        } else {
            EXPECT_EQ(older.size(), size);  // the big log replaced the old generation
            EXPECT_EQ(current, "new\n");
        }
    }
}

TEST_F(StartupLogTest, StartLineOnAFullLogRotatesFirst) {
    test::write_file(data_log(), std::string(kMaxLogBytes - 1, 'x') + "\n", 0600);
    init();
    EXPECT_EQ(test::read_file(data_log().string() + ".1").size(), kMaxLogBytes);
    EXPECT_EQ(lines_of(test::read_file(data_log())).size(), 1u);
}

TEST_F(StartupLogTest, RotatesBeforeALineThatWouldPassTheLimit) {
    init();
    const size_t start = test::read_file(data_log()).size();
    const size_t overhead = format_line("INFO", "").size();
    // Fill exactly to the limit: nothing rotates.
    info(std::string(kMaxLogBytes - start - overhead, 'a'));
    EXPECT_EQ(test::read_file(data_log()).size(), kMaxLogBytes);
    EXPECT_FALSE(fs::exists(data_log().string() + ".1"));
    info("next");
    EXPECT_EQ(test::read_file(data_log().string() + ".1").size(), kMaxLogBytes);
    auto lines = lines_of(test::read_file(data_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" INFO  next"));
}

TEST_F(StartupLogTest, AnOversizedLineOnAnEmptyLogStaysWhole) {
    init();
    info("x");  // rotate away the start line first
    const std::string big(kMaxLogBytes + 100, 'b');
    info(big);  // rotates, then lands whole in the empty file
    auto lines = lines_of(test::read_file(data_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(big));
    info("after");  // the next line rotates again
    EXPECT_TRUE(test::read_file(data_log().string() + ".1").find(big) != std::string::npos);
    EXPECT_EQ(lines_of(test::read_file(data_log())).size(), 1u);
}

TEST_F(StartupLogTest, SharedTempLogIsEmptiedNotRotated) {
    test::write_file(home_ / ".local", "not a folder");
    init();
    ASSERT_EQ(log_path(), temp_log());
    const std::string chunk(1000, 'c');
    for (int i = 0; i < 300; ++i)
        info(chunk);
    EXPECT_LE(test::read_file(temp_log()).size(), kMaxLogBytes);
    EXPECT_FALSE(fs::exists(temp_log().string() + ".1"));
    size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp_.path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(StartupLogTest, SixteenWritersNeverSplitOrLoseALine) {
    init();
    constexpr int kThreads = 16, kLines = 450;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                info(fmt::format("writer {:02} line {:04} {}", t, i, std::string(i % 7, '.')));
        });
    for (auto& th : threads)
        th.join();
    // About 410 KB went out: one rotation, so every line must be in one of the two files, whole.
    const std::string older = test::read_file(data_log().string() + ".1");
    const std::string current = test::read_file(data_log());
    EXPECT_LE(older.size(), kMaxLogBytes);
    EXPECT_LE(current.size(), kMaxLogBytes);
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  writer (\d\d) line (\d{4})( \.+)?)");
    std::map<int, std::vector<int>> seen;
    for (const auto* text : {&older, &current})
        for (const auto& line : lines_of(*text)) {
            if (line.find("=== Kelvantrim") != std::string::npos) continue;
            std::smatch m;
            ASSERT_LT(line.size(), 200u) << "a line ran into another";
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
            seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
        }
    for (auto& [writer, ids] : seen) {
        ASSERT_EQ(ids.size(), static_cast<size_t>(kLines)) << writer;
        for (int i = 0; i < kLines; ++i)
            ASSERT_EQ(ids[i], i) << writer;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
}

TEST_F(StartupLogTest, KeepsLoggingWhenNoFreshFileCanBeOpened) {
    init();
    info(std::string(kMaxLogBytes, 'f'));  // the next line must rotate
    testing::fail_next_opens(2);           // the move succeeds, the fresh file cannot be opened
    info("during");
    info("still during");
    info("after");
    EXPECT_TRUE(test::read_file(data_log()).ends_with(" INFO  after\n"));
    std::string all = test::read_file(data_log().string() + ".1") + test::read_file(data_log());
    for (const char* line : {"during", "still during", "after"})
        EXPECT_NE(all.find(std::string(" INFO  ") + line + "\n"), std::string::npos) << line;
}

TEST(StartupReport, StepOkLine) {
    const auto started = MonoClock::now() - std::chrono::milliseconds(12);
    const std::string line = step_ok_line("opening database", started);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(step ok: opening database \(1[2-9] ms, \+\d+ ms since launch\))")))
        << line;
}

TEST(StartupReport, MentionsWebview) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{"WebView2 missing", true},    {"err WebViewRuntimeNotInstalled", true},
                 {"the WEBVIEW RUNTIME", true}, {"failed to Create WebView", true},
                 {"webkit missing", false},     {"web view", false}};
    for (const Case& c : cases)
        EXPECT_EQ(mentions_webview(c.text), c.want) << c.text;
}

TEST(StartupReport, FatalText) {
    EXPECT_EQ(
        fatal_text("  db broke \n", false, std::filesystem::path("/l/startup.log")),
        "Kelvantrim could not start.\n\ndb broke\n\nDetails were written to:\n/l/startup.log");
    EXPECT_EQ(
        fatal_text("x", true, std::nullopt),
        "Kelvantrim could not start.\n\nx\n\nWebKitGTK 4.1 is required: https://webkitgtk.org/\n\n"
        "No startup log could be written.");
    const std::string head = "Kelvantrim could not start.\n\n";
    const std::string tail = "\n\nNo startup log could be written.";
    const std::string s600(600, 'm'), s601(601, 'm');
    EXPECT_EQ(fatal_text(s600, false, std::nullopt), head + s600 + tail);
    EXPECT_EQ(fatal_text(s601, false, std::nullopt), head + s600 + "\u2026" + tail);
    // Characters, not bytes: 601 two-byte letters are cut to 600 letters.
    std::string wide;
    for (int i = 0; i < 601; ++i)
        wide += "\xC3\xA9";
    EXPECT_EQ(fatal_text(wide, false, std::nullopt), head + wide.substr(0, 1200) + "\u2026" + tail);
}

TEST(StartupReport, PanicFatalMessages) {
    EXPECT_EQ(fatal_message_for_panic(
                  "Failed to setup app: error encountered during setup hook: database is locked"),
              "Startup failed: database is locked");
    EXPECT_EQ(fatal_message_for_panic("Failed to setup app: no window"),
              "Startup failed: no window");
    EXPECT_EQ(fatal_message_for_panic("index out of range"),
              "Unexpected internal error: index out of range");
}

class FatalDialog : public StartupLogTest {};

TEST_F(FatalDialog, OneDialogPerProcessWithEscapedText) {
    test::TempDir bin;
    const fs::path record = bin / "zenity.args";
    test::write_recording_program(bin.path(), "zenity", record);
    env_.set("PATH", bin.path().string());
    init();
    ::testing::internal::CaptureStderr();
    report_fatal("a <b> & c", false);
    report_fatal("second", false);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string first_text = fatal_text("a <b> & c", false, data_log());
    EXPECT_EQ(err, first_text + "\n" + fatal_text("second", false, data_log()) + "\n");
    std::string escaped = first_text;
    escaped = std::regex_replace(escaped, std::regex("&"), "&amp;");
    escaped = std::regex_replace(escaped, std::regex("<"), "&lt;");
    escaped = std::regex_replace(escaped, std::regex(">"), "&gt;");
    EXPECT_EQ(test::read_file(record),
              "--error\n--title\nKelvantrim failed to start\n--text\n" + escaped + "\n--end--\n");
    const std::string log = test::read_file(data_log());
    EXPECT_NE(log.find(" FATAL a <b> & c\n"), std::string::npos);
    EXPECT_NE(log.find(" FATAL second\n"), std::string::npos);
}

TEST_F(FatalDialog, KdialogWhenZenityIsMissing) {
    test::TempDir bin;
    const fs::path record = bin / "kdialog.args";
    test::write_recording_program(bin.path(), "kdialog", record);
    env_.set("PATH", bin.path().string());
    ::testing::internal::CaptureStderr();
    report_fatal("x & y", false);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(record), "--title\nKelvantrim failed to start\n--error\n" +
                                           fatal_text("x & y", false, std::nullopt) +
                                           "\n--end--\n");
}

}  // namespace
}  // namespace klv::startup_report
