// What of a terminal's context may leave the computer, the user message made of it, and the
// complete lines taken from a model's answer.

#include "ai/assistant/suggest.hpp"

#include <gtest/gtest.h>

#include "store/redaction/redaction.hpp"

namespace klv::test {
namespace {

using ai_suggest::Context;

class Suggest : public ::testing::Test {
  protected:
    void SetUp() override { redaction::register_secret(kStored); }
    void TearDown() override { redaction::testing::reset(); }
    static constexpr std::string_view kStored = "hunter2-stored-credential";
};

TEST_F(Suggest, OnlyAShareableLineIsSent) {
    const std::string stored(kStored);
    const struct {
        std::string line;
        std::optional<std::string> sent;
    } cases[] = {
        {"git st", "git st"},
        {" ls", std::nullopt},
        {"\tls", std::nullopt},
        {"ls\t-l", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {std::string(1025, 'a'), std::nullopt},
        {"mysql -psecret x", std::nullopt},
        {"echo " + stored, std::nullopt},
        {"git ", "git "},
        {"ls \u00e9", "ls \u00e9"},
        {"ls \u0085", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = ai_suggest::sanitize(Context{.line = c.line}, 5);
        EXPECT_EQ(s ? std::optional(s->line) : std::nullopt, c.sent) << c.line;
    }
}

TEST_F(Suggest, TheRestOfTheContextIsFilteredNotRefused) {
    Context c{.line = "git st",
              .cwd = "/srv/" + std::string(kStored),
              .shell = "bash",
              .os_family = "Linux",
              .recent = {"a", "b", " c", "d", "e"}};
    auto s = ai_suggest::sanitize(c, 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->recent, (std::vector<std::string>{"b", "d", "e"}));
    EXPECT_EQ(s->cwd, std::nullopt);
    EXPECT_EQ(s->shell, std::nullopt);
    EXPECT_EQ(s->os_family, std::nullopt);
    EXPECT_TRUE(ai_suggest::sanitize(c, 0)->recent.empty());
    c.recent.assign(30, "x");
    EXPECT_EQ(ai_suggest::sanitize(c, 50)->recent.size(), 20u);
    for (std::string shell : {"posix", "zsh", "powershell", "cmd"}) {
        c.shell = shell;
        EXPECT_EQ(ai_suggest::sanitize(c, 5)->shell, shell);
    }
    c.shell = "Zsh";
    EXPECT_EQ(ai_suggest::sanitize(c, 5)->shell, std::nullopt);
    for (std::string family : {"linux", "macos", "windows", "bsd"}) {
        c.os_family = family;
        EXPECT_EQ(ai_suggest::sanitize(c, 5)->os_family, family);
    }
}

TEST_F(Suggest, TheUserMessageIsCompactInItsOwnOrder) {
    auto s = ai_suggest::sanitize(
        Context{.line = "git st", .cwd = "/srv/app", .shell = "zsh", .recent = {"git pull"}}, 5);
    ASSERT_TRUE(s);
    EXPECT_EQ(ai_suggest::user_message(*s),
              R"({"line":"git st","cwd":"/srv/app","shell":"zsh","os_family":null,)"
              R"("recent":["git pull"]})");
    EXPECT_EQ(ai_suggest::kCompletionPrompt.size(), 386u);
    auto anthropic = ai_suggest::request(ai_suggest::AiSuggestionsProvider::anthropic,
                                         "claude-sonnet-5", "", *s);
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->body["max_tokens"], 1024);
    EXPECT_EQ(anthropic->body["output_config"]["effort"], "low");
    auto local = ai_suggest::request(ai_suggest::AiSuggestionsProvider::openai_compatible,
                                     "llama3.2", "http://127.0.0.1:11434/v1", *s);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->body["max_tokens"], 256);
    EXPECT_EQ(local->body["messages"][0]["content"], ai_suggest::kCompletionPrompt);
}

TEST_F(Suggest, SuggestionsAreTheAnswersLinesThatAddToTheTypedLine) {
    const struct {
        std::string answer, typed;
        std::vector<std::string> suggestions;
    } cases[] = {
        {"```\ngit status\ngit stash\n```", "git st", {"git status", "git stash"}},
        {"git status\ngit status\ngit stash\ngit stage\ngit show",
         "git st",
         {"git status", "git stash", "git stage"}},
        {"`git status`\r\n1. git stash\n  git stage  ", "git st", {"git status", "git stage"}},
        {"git st\ngit st\n", "git st", {}},
        {"git status\x01x\ngit stash", "git st", {"git stash"}},
        {"git stash\nmysql -psecret\ngit st " + std::string(kStored), "git st", {"git stash"}},
        {"git  x\ngitx\ngit x", "git ", {"git  x", "git x"}},
        {"", "git st", {}},
        {"git st" + std::string(1019, 'a') + "\ngit sta", "git st", {"git sta"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ai_suggest::extract(c.answer, c.typed), c.suggestions) << c.answer;
}

}  // namespace
}  // namespace klv::test
