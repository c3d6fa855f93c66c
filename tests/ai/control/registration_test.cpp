// The Claude Code registration against a fake `claude` (a script that logs each call and answers
// from files the test writes), in private data folders.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/control/claude_code.hpp"
#include "ai_world.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test::ai {
namespace {

namespace fs = std::filesystem;
namespace cc = ai_control::claude_code;

constexpr std::string_view kToken = "tok-5f1e9c2a7b";

// A fake `claude`: each call appends its arguments to calls.log; `mcp get` prints get.out and
// exits with get.code (1 when missing); `mcp add-json` keeps its entry in entry.json, prints
// add.err on standard error and exits with add.code (0 when missing), or hangs with add.hang.
struct FakeClaude {
    TempDir dir;
    fs::path program = dir / "claude";
    FakeClaude() {
        const std::string d = dir.path().string();
        write_file(program,
                   "#!/bin/sh\nd='" + d +
                       "'\nprintf '%s\\n' \"$*\" >> \"$d/calls.log\"\ncase \"$2\" in\n"
                       "get) [ -f \"$d/get.out\" ] && cat \"$d/get.out\"; exit $(cat "
                       "\"$d/get.code\" 2>/dev/null || echo 1);;\n"
                       "add-json) printf '%s' \"$6\" > \"$d/entry.json\"; [ -f \"$d/add.err\" ] "
                       "&& cat \"$d/add.err\" >&2; [ -f \"$d/add.hang\" ] && exec sleep 300; exit "
                       "$(cat \"$d/add.code\" 2>/dev/null || echo 0);;\nesac\nexit 0\n",
                   0755);
    }
    void set(const std::string& name, const std::string& text) {
        write_file(dir / name, text, 0644);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(dir / "calls.log", ec)) return out;
        std::string all = read_file(dir / "calls.log");
        for (std::size_t at = 0; at < all.size();) {
            const auto nl = all.find('\n', at);
            out.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    cc::Finder finder() const {
        return [p = program] { return std::optional<fs::path>(p); };
    }
};

const std::string kGet = "mcp get kelvantrim";
const std::string kRemove = "mcp remove kelvantrim --scope user";

TEST(ClaudeRegistration, HeadersFileNamesThatACleanUpRemoves) {
    TempDir folder;
    const std::vector<std::string> removed = {
        "ai-control-claude-headers.json", "ai-control-claude-headers-080.json",
        "ai-control-claude-headers-+1024.json", "ai-control-claude-headers-47821.json"};
    const std::vector<std::string> kept = {
        "ai-control-claude-headers-70000.json", "ai-control-claude-headers-.json",
        "ai-control-claude-headers--1.json",    "ai-control-claude-headers-1.JSON",
        "ai-control-claude-headers-+.json",     "ai-control-claude-headers-5000.json"};
    for (const auto& n : removed)
        write_file(folder / n, "x", 0600);
    for (const auto& n : kept)
        write_file(folder / n, "x", 0600);
    EXPECT_EQ(cc::remove_headers_files_except(folder.path(), 5000), removed.size());
    for (const auto& n : removed)
        EXPECT_FALSE(fs::exists(folder / n)) << n;
    for (const auto& n : kept)
        EXPECT_TRUE(fs::exists(folder / n)) << n;
}

TEST(ClaudeRegistration, ThePassRegistersOnlyWhatIsMissing) {
    clock::Clock& clock = clock::system();
    struct Case {
        const char* what;
        std::function<void(FakeClaude&, const std::string& helper)> setup;
        ai_control::ClaudeCodeStatus status;
        bool adds;
    };
    for (const auto& c : std::vector<Case>{
             {"already in place: one check run",
              [](FakeClaude&f, const std::string&helper) {
                  f.set("get.out",
                        "kelvantrim:\n  Type: http\n  URL: http://127.0.0.1:47821/mcp\n"
                        "  headersHelper: " +
                            helper + "\n");
                  f.set("get.code", "0");
              },
              {"registered", std::nullopt},
              false},
             {"another port in place",
              [](FakeClaude&f, const std::string&helper) {
                  f.set("get.out", "URL: http://127.0.0.1:47822/mcp " + helper);
                  f.set("get.code", "0");
              },
              {"registered", std::nullopt},
              true},
             {"no entry yet",
              [](FakeClaude&, const std::string&) {},
              {"registered", std::nullopt},
              true},
             {"the add fails with two lines",
              [](FakeClaude&f, const std::string&) {
                  f.set("add.err", "warning: old config\n  Error: scope is locked  \n\n");
                  f.set("add.code", "1");
              },
              {"failed", "Error: scope is locked"},
              true},
             {"the add fails silently",
              [](FakeClaude&f, const std::string&) { f.set("add.code", "1"); },
              {"failed", "`claude` exited with exit status: 1"},
              true},
             {"the token never shows",
              [](FakeClaude&f, const std::string&) {
                  f.set("add.err", "bad header Bearer " + std::string(kToken) + "\n");
                  f.set("add.code", "2");
              },
              {"failed", "bad header Bearer <token>"},
              true},
             {"a long line is cut",
              [](FakeClaude&f, const std::string&) {
                  f.set("add.err", std::string(400, 'e'));
                  f.set("add.code", "1");
              },
              {"failed", std::string(300, 'e') + "\u2026"},
              true},
         }) {
        TempDir data;
        const fs::path folder = data / "it's data";
        FakeClaude fake;
        const std::string helper = "cat '" + (data.path() / "it'\\''s data").string() +
                                   "/ai-control-claude-headers-47821.json'";
        c.setup(fake, helper);
        write_file(data / "it's data" / "ai-control-claude-headers-47822.json", "old", 0600);
        const auto status = cc::register_entry(folder, 47821, kToken, fake.finder(), clock);
        EXPECT_EQ(status, c.status) << c.what;
        const fs::path file = folder / "ai-control-claude-headers-47821.json";
        EXPECT_EQ(read_file(file), "{\"Authorization\":\"Bearer " + std::string(kToken) + "\"}");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        EXPECT_FALSE(fs::exists(folder / "ai-control-claude-headers-47822.json")) << c.what;
        const auto calls = fake.calls();
        if (c.adds) {
            ASSERT_EQ(calls.size(), 3u) << c.what;
            EXPECT_EQ(calls[1], kRemove);
            EXPECT_EQ(
                read_file(fake.dir / "entry.json"),
                "{\"headersHelper\":\"" +
                    [&] {
                        std::string escaped;
                        for (char ch : helper) {
                            if (ch == '\\') escaped += '\\';
                            escaped += ch;
                        }
                        return escaped;
                    }() +
                    "\",\"type\":\"http\",\"url\":\"http://127.0.0.1:47821/mcp\"}")
                << c.what;
        } else {
            EXPECT_EQ(calls.size(), 1u) << c.what;
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], kGet);
        for (const auto& call : calls)
            EXPECT_EQ(call.find(kToken), std::string::npos) << call;
    }
}

TEST(ClaudeRegistration, WhatEndsAPassEarly) {
    clock::Clock& clock = clock::system();
    TempDir data;
    FakeClaude fake;
    // No claude: the file is still written for a later pass.
    EXPECT_EQ(cc::register_entry(
                  data.path(), 47821, kToken, [] { return std::nullopt; }, clock),
              (ai_control::ClaudeCodeStatus{"not_found", std::nullopt}));
    EXPECT_TRUE(fs::exists(data / "ai-control-claude-headers-47821.json"));
    // A line feed in the folder: no shell command can name it, and claude never runs.
    const fs::path odd = data / "line\nfeed";
    EXPECT_EQ(cc::register_entry(odd, 47821, kToken, fake.finder(), clock),
              (ai_control::ClaudeCodeStatus{
                  "failed", "the app data directory's path cannot be used in a shell command"}));
    EXPECT_TRUE(fs::exists(odd / "ai-control-claude-headers-47821.json"));
    EXPECT_TRUE(fake.calls().empty());
    // Switched off: every headers file goes and the entry is removed.
    cc::unregister(data.path(), fake.finder(), clock);
    EXPECT_FALSE(fs::exists(data / "ai-control-claude-headers-47821.json"));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{kRemove});
}

TEST(ClaudeRegistration, AHangingAddIsKilledAfterThirtySeconds) {
    clock::testing::ManualClock clock;
    TempDir data;
    FakeClaude fake;
    fake.set("add.hang", "");
    std::optional<ai_control::ClaudeCodeStatus> status;
    std::thread pass(
        [&] { status = cc::register_entry(data.path(), 47821, kToken, fake.finder(), clock); });
    ASSERT_TRUE(eventually([&] { return fake.calls().size() == 3; }));
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(30));
    pass.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ai_control::ClaudeCodeStatus{"failed",
                                                     "`claude` did not finish within 30 seconds"}));
}

class RegistrationPass : public ControlTest {};

TEST_F(RegistrationPass, OnlyTheNewestTriggerPublishes) {
    FakeClaude fake;
    auto control = make();
    const std::uint16_t port = free_port();
    ASSERT_TRUE(control->configure(true, port));
    const auto first = control->registration_generation();
    control->sync_claude_code();  // a later trigger: the earlier pass does nothing
    cc::pass(*control, first, fake.finder());
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(control->status().claude_code, std::nullopt);
    cc::pass(*control, control->registration_generation(), fake.finder());
    EXPECT_EQ(control->status().claude_code,
              (std::optional<ai_control::ClaudeCodeStatus>({"registered", std::nullopt})));
    EXPECT_TRUE(fs::exists(dir / cc::headers_file_name(port)));

    ASSERT_TRUE(control->configure(false, std::nullopt));
    cc::pass(*control, control->registration_generation(), fake.finder());
    EXPECT_EQ(control->status().claude_code, std::nullopt);
    EXPECT_FALSE(fs::exists(dir / cc::headers_file_name(port)));
    EXPECT_EQ(fake.calls().back(), kRemove);
}

}  // namespace
}  // namespace klv::test::ai
