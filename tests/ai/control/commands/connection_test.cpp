// The connection command and the page's open-tab answers, over an AiControl of its own.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/control/ai_world.hpp"
#include "ai/control/claude_code.hpp"
#include "ai/control/commands/commands.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test::ai {
namespace {

namespace fs = std::filesystem;
namespace cmd = commands::ai_control;

class Connection : public ControlTest {
  protected:
    std::shared_ptr<ai_control::AiControl> make_in(const fs::path& folder) {
        fs::create_directories(folder);
        control = ai_control::AiControl::create({.data_folder = folder,
                                                 .notifier = events.notifier(),
                                                 .clock = nullptr,
                                                 .runtime = &runtime,
                                                 .key_loader = {},
                                                 .token_loader = {},
                                                 .key_timeout = std::chrono::seconds(30)});
        return control;
    }
};

TEST_F(Connection, TheCommandRegistersWhatThePassWouldWithoutTheToken) {
    const fs::path folder = dir / "it's here";
    auto ai = make_in(folder);
    auto before = cmd::ai_control_connection_command(*ai);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "turn AI Control on to create its access token");
    auto no_file = cmd::ai_control_headers_file(*ai);
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().message(),
              "turn AI Control on: the header file exists while it is on");

    const std::uint16_t port = free_port();
    ASSERT_TRUE(ai->configure(true, port));
    auto line = cmd::ai_control_connection_command(*ai);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(line->find(token()), std::string::npos);
    EXPECT_TRUE(line->starts_with("claude mcp add-json --scope user kelvantrim '")) << *line;

    // Pasted into a shell, it hands claude exactly the entry the registration makes.
    TempDir bin;
    write_file(bin / "claude",
               "#!/bin/sh\nprintf '%s' \"$6\" > " + (bin / "entry").string() +
                   "\nprintf '%s\\n' \"$#\" > " + (bin / "count").string() + "\n",
               0755);
    ASSERT_EQ(run_process({"/bin/sh", "-c", "PATH=" + bin.path().string() + ":$PATH; " + *line})
                  .exit_code,
              0);
    const auto helper = ai_control::claude_code::helper_command(
        folder / ai_control::claude_code::headers_file_name(port));
    ASSERT_TRUE(helper);
    EXPECT_EQ(read_file(bin / "entry"), ai_control::claude_code::server_entry(port, *helper));
    EXPECT_EQ(read_file(bin / "count"), "6\n");
    EXPECT_NE(helper->find("it'\\''s here"), std::string::npos) << *helper;

    // Any other MCP client is pointed at the header file the panel names: the header read from
    // it, as written there, is one the endpoint takes.
    auto file = cmd::ai_control_headers_file(*ai);
    ASSERT_TRUE(file) << file.error().message();
    // The registration pass writes it as it registers; no pass runs in this world.
    ASSERT_TRUE(ai_control::claude_code::write_headers_file(folder, port, token()));
    const auto header =
        nlohmann::json::parse(read_file(*file)).at("Authorization").get<std::string>();
    EXPECT_EQ(header, "Bearer " + token());
    const auto answered = http_exchange(port, get("/mcp", {"Authorization: " + header}));
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->status, 401);
    EXPECT_NE(answered->status, 403);

    // Switched off, the token stays, and so does the command for the settings' port.
    ASSERT_TRUE(ai->configure(false, std::nullopt));
    auto off = cmd::ai_control_connection_command(*ai);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, *line);
}

TEST_F(Connection, ANewTokenRewritesTheHeadersFileInPlace) {
    auto ai = make();
    const std::uint16_t port = free_port();
    ASSERT_TRUE(ai->configure(true, port));
    const std::string old = token();
    ASSERT_TRUE(ai->regenerate_token());
    ASSERT_NE(token(), old);
    EXPECT_EQ(read_file(dir / ai_control::claude_code::headers_file_name(port)),
              "{\"Authorization\":\"Bearer " + token() + "\"}");
}

TEST_F(Connection, OpenResultAnswersTheWaitingCall) {
    auto ai = make();
    struct Case {
        const char* what;
        std::optional<std::string> tab, error;
        std::optional<ai_control::AiControl::TabAnswer> answer;  // none: the command refuses
    };
    const std::string long_error(600, 'x');
    for (const auto& c : std::vector<Case>{
             {"a tab", "T1", std::nullopt, "T1"},
             {"a tab of spaces is none", "   ", std::nullopt,
              std::unexpected(std::string("the tab was not opened"))},
             {"nothing at all", std::nullopt, std::nullopt,
              std::unexpected(std::string("the tab was not opened"))},
             {"an error wins over a tab", "T2", "no such shell",
              std::unexpected(std::string("no such shell"))},
             {"a long error is cut", std::nullopt, long_error,
              std::unexpected(std::string(512, 'x'))},
             {"512 characters of tab", std::string(512, 't'), std::nullopt, std::string(512, 't')},
             {"513 is too long", std::string(513, 't'), std::nullopt, std::nullopt},
         }) {
        const auto slot = ai->expect_tab("req");
        auto done = cmd::ai_control_open_result(*ai, "req", c.tab, c.error);
        if (!c.answer) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().message(), "tab id is too long");
            // The waiter is still there for a proper answer.
            EXPECT_EQ(cmd::ai_control_open_result(*ai, "req", "T3", std::nullopt), true);
            continue;
        }
        ASSERT_TRUE(done) << c.what;
        EXPECT_TRUE(*done) << c.what;
        EXPECT_EQ(slot->answer, c.answer) << c.what;
        // A late answer finds nobody.
        EXPECT_EQ(cmd::ai_control_open_result(*ai, "req", "T9", std::nullopt), false) << c.what;
    }
}

}  // namespace
}  // namespace klv::test::ai
