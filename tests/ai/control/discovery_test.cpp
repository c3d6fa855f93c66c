// Finding `claude`: fixture trees in a private home for PATH, nvm, volta, fnm and the VS Code
// extensions, and login shells that are small scripts.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/control/claude_discovery.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test::ai {
namespace {

namespace fs = std::filesystem;
namespace cc = ai_control::claude_code;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_file(p, "#!/bin/sh\n", 0755);
}

// A login shell that prints `out` and exits with `code`.
fs::path shell(const fs::path& dir, const std::string& name, const std::string& out, int code = 0) {
    const fs::path p = dir / name;
    write_file(p, "#!/bin/sh\nprintf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n",
               0755);
    return p;
}

TEST(ClaudeDiscovery, NvmVersionsNewestFirst) {
    TempDir home;
    const fs::path nvm = home / ".nvm";
    for (auto v : {"v18.20.4", "v22.11.0", "v20.18.1", "v20", "v20.0.0", "system", "22.11.0"})
        fs::create_directories(nvm / "versions" / "node" / v);
    auto bins = cc::nvm_bins(nvm);
    std::vector<std::string> names;
    for (auto& b : bins) {
        EXPECT_EQ(b.filename(), "bin");
        names.push_back(b.parent_path().filename().string());
    }
    ASSERT_EQ(names.size(), 7u);
    // The two spellings of 22.11.0 share a key and keep the listing's order.
    EXPECT_TRUE((names[0] == "v22.11.0" && names[1] == "22.11.0") ||
                (names[0] == "22.11.0" && names[1] == "v22.11.0"));
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"v20.18.1", "v20.0.0", "v20", "v18.20.4", "system"}));
    EXPECT_TRUE(cc::nvm_bins(home / "missing").empty());
}

TEST(ClaudeDiscovery, TheFirstPlaceThatHoldsItWins) {
    clock::Clock& clock = clock::system();
    struct Case {
        const char* what;
        std::function<void(const fs::path& home, cc::SearchPaths&)> setup;
        std::string shell_out;             // what the login shell prints
        std::optional<std::string> found;  // relative to the home; none: nothing
        bool no_home = false;
    };
    for (const auto& c : std::vector<Case>{
             {"an empty PATH entry is skipped",
              [](const fs::path&h, cc::SearchPaths&p) {
                  touch(h / "b" / "claude");
                  p.path = (h / "a").string() + "::" + (h / "b").string();
              },
              "", "b/claude"},
             {"PATH before ~/.local/bin",
              [](const fs::path&h, cc::SearchPaths&p) {
                  touch(h / "b" / "claude");
                  touch(h / ".local" / "bin" / "claude");
                  p.path = (h / "a").string() + ":" + (h / "b").string();
              },
              "", "b/claude"},
             {"the newest nvm version",
              [](const fs::path&h, cc::SearchPaths&p) {
                  for (auto v : {"v18.20.4", "v22.11.0", "v20.18.1"})
                      touch(h / ".nvm" / "versions" / "node" / v / "bin" / "claude");
                  p.nvm_bins = cc::nvm_bins(h / ".nvm");
              },
              "", ".nvm/versions/node/v22.11.0/bin/claude"},
             {"volta", [](const fs::path&h, cc::SearchPaths&) { touch(h / ".volta/bin/claude"); },
              "", ".volta/bin/claude"},
             {"fnm",
              [](const fs::path&h, cc::SearchPaths&) {
                  touch(h / ".fnm/aliases/default/bin/claude");
              },
              "", ".fnm/aliases/default/bin/claude"},
             {"a link to a file counts, a folder does not",
              [](const fs::path&h, cc::SearchPaths&) {
                  fs::create_directories(h / ".local/bin/claude");
                  touch(h / "real");
                  fs::create_directories(h / ".npm-global/bin");
                  fs::create_symlink(h / "real", h / ".npm-global/bin/claude");
              },
              "", ".npm-global/bin/claude"},
             {"the login shell's last line after a banner",
              [](const fs::path&h, cc::SearchPaths&) { touch(h / "elsewhere/claude"); },
              "Welcome!\n@HOME@/elsewhere/claude\n\n", "elsewhere/claude"},
             {"an alias is not a path",
              [](const fs::path&h, cc::SearchPaths&) { touch(h / "elsewhere/claude"); },
              "@HOME@/elsewhere/claude\nalias claude=npx claude\n", std::nullopt},
             {"the newer VS Code extension",
              [](const fs::path&h, cc::SearchPaths&) {
                  const auto ext = h / ".vscode/extensions";
                  touch(ext / "anthropic.claude-code-1.0.9/resources/native-binary/claude");
                  touch(ext / "anthropic.claude-code-1.0.1/resources/native-binary/claude");
                  touch(ext / "anthropic.claude-code/resources/native-binary/claude");
                  const auto now = fs::file_time_type::clock::now();
                  fs::last_write_time(
                      ext / "anthropic.claude-code-1.0.9/resources/native-binary/claude",
                      now - std::chrono::hours(2));
                  fs::last_write_time(
                      ext / "anthropic.claude-code-1.0.1/resources/native-binary/claude",
                      now - std::chrono::hours(1));
                  fs::last_write_time(ext / "anthropic.claude-code/resources/native-binary/claude",
                                      now);
              },
              "", ".vscode/extensions/anthropic.claude-code-1.0.1/resources/native-binary/claude"},
             {"no home: its folders are not looked at",
              [](const fs::path&h, cc::SearchPaths&) { touch(h / ".local/bin/claude"); }, "",
              std::nullopt, true},
         }) {
        TempDir home;
        cc::SearchPaths paths;
        paths.home = home.path();
        paths.path = "";
        c.setup(home.path(), paths);
        if (c.no_home) paths.home.reset();
        std::string out = c.shell_out;
        for (auto at = out.find("@HOME@"); at != std::string::npos; at = out.find("@HOME@"))
            out.replace(at, 6, home.path().string());
        const auto sh = shell(home.path(), "login-sh", out);
        const auto found = cc::find_claude(paths, sh.string(), clock);
        if (c.found) {
            EXPECT_EQ(found, std::optional<fs::path>(home / *c.found)) << c.what;
        } else {
            EXPECT_EQ(found, std::nullopt) << c.what;
        }
    }
}

TEST(ClaudeDiscovery, AHangingLoginShellIsKilledAfterThirtySeconds) {
    TempDir home;
    clock::testing::ManualClock clock;
    const fs::path sh = home / "hang-sh";
    write_file(sh, "#!/bin/sh\necho $$ > " + (home / "pid").string() + "\nexec sleep 300\n", 0755);
    touch(home / ".vscode/extensions/anthropic.claude-code-2.0.0/resources/native-binary/claude");
    cc::SearchPaths paths;
    paths.home = home.path();
    paths.path = "";
    std::optional<std::optional<fs::path>> found;
    std::thread lookup([&] { found = cc::find_claude(paths, sh.string(), clock); });
    ASSERT_TRUE(clock.await_waiters(1));
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(home / "pid", ec) > 0 && !ec;
    }));
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(found.has_value());
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(1));
    lookup.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<fs::path>(
                          home / ".vscode/extensions/anthropic.claude-code-2.0.0/resources/"
                                 "native-binary/claude"));
    // The shell (now sleep) was killed, not left behind.
    const auto pid = std::stoi(read_file(home / "pid"));
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace klv::test::ai
