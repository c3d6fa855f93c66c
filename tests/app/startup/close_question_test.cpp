// The question the main window asks before its close ends the open terminals: the names as the
// tabs show them, the count, and nothing named while the workspace is locked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/startup/close_question.hpp"

namespace klv::startup::close_question {
namespace {

TEST(CloseQuestion, NamesTheTerminalsAsTheirTabsAreNamed) {
    struct Case {
        std::vector<std::string> names;
        bool locked;
        std::string title;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"web-1"},
         false,
         "Close 1 open terminal and quit?",
         "web-1\n\nIts session ends when Kelvantrim quits."},
        {{"web-1", "behind-1", "web-1"},
         false,
         "Close 3 open terminals and quit?",
         "behind-1\nweb-1\nweb-1 (2)\n\nTheir sessions end when Kelvantrim quits."},
        {{"", "db", ""},
         false,
         "Close 3 open terminals and quit?",
         "db\nterminal\nterminal (2)\n\nTheir sessions end when Kelvantrim quits."},
        {{"web-1", "behind-1"},
         true,
         "Close 2 open terminals and quit?",
         "Their sessions end when Kelvantrim quits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + (c.locked ? " (locked)" : ""));
        const Text shown = text(listed(c.names), c.locked);
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.body, c.body);
    }
}

TEST(CloseQuestion, ALongListEndsWithHowManyMore) {
    std::vector<std::string> names(kNamesShown + 3, "web");
    const Text shown = text(listed(names), false);
    EXPECT_EQ(shown.title, "Close 13 open terminals and quit?");
    EXPECT_NE(shown.body.find("web (10)\nand 3 more\n"), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find("web (11)"), std::string::npos);
}

}  // namespace
}  // namespace klv::startup::close_question
