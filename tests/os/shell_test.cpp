// Quoting round trips through real shells, and the lookups of PATH and HOME.

#include "os/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/hostile_words.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv {
namespace {
namespace fs = std::filesystem;

TEST(ShellQuote, KnownForms) {
    struct Case {
        std::string text, posix, any;
    };
    const Case cases[] = {
        {"", "''", "''"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"a\\b", "'a\\b'", "'a'\\\\'b'"},
        {"line\nbreak", "'line\nbreak'", "'line\nbreak'"},
        {"'\\", "''\\''\\'", "''\\'''\\\\''"},
        {"$HOME `x`", "'$HOME `x`'", "'$HOME `x`'"},
        {"a!b", "'a!b'", "'a'\\!'b'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::quote(c.text), c.posix) << c.text;
        EXPECT_EQ(shell::quote_for_any_shell(c.text), c.any) << c.text;
    }
}

// Every shell must read each quoted word back as exactly the original bytes, and run nothing.
TEST(ShellQuote, HostileWordsRoundTripThroughRealShells) {
    test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    // Beyond the common hostile words: the empty word, line breaks, control characters and bytes
    // that are not UTF-8.
    std::vector<std::string> words = test::hostile_shell_words(marker);
    words.insert(words.end(), {"", "!! !$ ^foo^bar", "line1\nline2\n", "\r\x01\x1b[31m\x7f",
                               "\xFF\xFE invalid utf-8", "a=b c=d"});
    std::vector<std::string> shells;
    for (const char* s : {"dash", "bash", "mksh", "zsh"}) {
        if (auto p = platform::find_in_path(s)) shells.push_back(p->string());
    }
    // fish reads backslashes inside single quotes, tcsh expands "!" there: the any-shell form
    // holds for them too, for words on one line.
    std::vector<std::string> other_shells;
    for (const char* s : {"fish", "tcsh"}) {
        if (auto p = platform::find_in_path(s)) other_shells.push_back(p->string());
    }
    for (const auto& sh : other_shells) {
        for (const auto& w : words) {
            if (w.find_first_of("\n\r") != std::string::npos) continue;
            const std::string q = shell::quote_for_any_shell(w);
            auto r = test::run_process({sh, "-c", "/usr/bin/printf %s " + q});
            EXPECT_EQ(r.exit_code, 0) << sh << " " << q << ": " << r.err;
            EXPECT_EQ(r.out, w) << sh << " " << q;
        }
    }
    ASSERT_GE(shells.size(), 3u) << "dash, bash and mksh or zsh are needed";
    for (const auto& sh : shells) {
        for (const auto& w : words) {
            for (bool any : {false, true}) {
                std::string q = any ? shell::quote_for_any_shell(w) : shell::quote(w);
                auto r = test::run_process({sh, "-c", "printf %s " + q});
                EXPECT_EQ(r.exit_code, 0) << sh << " " << q << ": " << r.err;
                EXPECT_EQ(r.out, w) << sh << (any ? " any" : " posix") << " " << q;
            }
        }
        // Two quoted words stay two words.
        auto r = test::run_process(
            {sh, "-c",
             "printf '<%s>' " + shell::quote("a b") + " " + shell::quote_for_any_shell("c'\\d")});
        EXPECT_EQ(r.out, "<a b><c'\\d>") << sh;
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST(SshOptionPath, QuotesOnlyPathsWithWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts"},
        {"/home/u/my keys/id", "\"/home/u/my keys/id\""},
        {"/tmp/tab\there", "\"/tmp/tab\there\""},
        {"/tmp/nb\xC2\xA0space", "\"/tmp/nb\xC2\xA0space\""},
        {"/tmp/ideo\xE3\x80\x80space", "\"/tmp/ideo\xE3\x80\x80space\""},
        {"/tmp/a \"b", "\"/tmp/a \"b\""},
        {"/tmp/bad\xFF", "/tmp/bad\xEF\xBF\xBD"},
        {"/tmp/bad\xFF x", "\"/tmp/bad\xEF\xBF\xBD x\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(platform::ssh_option_path(in), out) << in;
}

TEST(FindInPath, FirstRegularFileWinsAndFoldersAreSkipped) {
    test::TempDir dir;
    fs::create_directories(dir / "a" / "tool");  // a folder of that name: skipped
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c");
    test::write_file(dir / "b" / "tool", "not executable", 0644);
    test::write_file(dir / "c" / "tool", "#!/bin/sh\n", 0755);
    test::ScopedEnv env;
    env.set("PATH", (dir / "missing").string() + ":" + (dir / "a").string() + ":" +
                        (dir / "b").string() + ":" + (dir / "c").string());
    EXPECT_EQ(platform::find_in_path("tool"), dir / "b" / "tool");
    EXPECT_EQ(platform::find_in_path("absent"), std::nullopt);

    // A link to a regular file counts; a dangling one does not.
    fs::create_symlink(dir / "c" / "tool", dir / "a" / "linked");
    fs::create_symlink(dir / "nowhere", dir / "a" / "dangling");
    EXPECT_EQ(platform::find_in_path("linked"), dir / "a" / "linked");
    EXPECT_EQ(platform::find_in_path("dangling"), std::nullopt);

    env.set("PATH", std::nullopt);
    EXPECT_EQ(platform::find_in_path("sh"), std::nullopt);
}

TEST(FindInPath, EmptyEntryIsTheCurrentFolder) {
    test::TempDir dir;
    test::write_file(dir / "here-tool", "x");
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    test::ScopedEnv env;
    env.set("PATH", "/nonexistent::/also-missing");
    auto found = platform::find_in_path("here-tool");
    fs::current_path(old);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::canonical(dir.path() / *found), fs::canonical(dir / "here-tool"));
}

TEST(HomeDir, EmptyOrUnsetHomeIsNothing) {
    test::ScopedEnv env;
    env.set("HOME", "/home/someone");
    EXPECT_EQ(platform::home_dir(), fs::path("/home/someone"));
    env.set("HOME", "");
    EXPECT_EQ(platform::home_dir(), std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(platform::home_dir(), std::nullopt);
}

}  // namespace
}  // namespace klv
