// The terminal command history over a real database file: which lines are kept, counts and
// times, the per-server cap, clearing, lines hidden once their secret is known, the server id's
// rules and the organisation's policy.

#include "terminal/history/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/clock.hpp"
#include "models/record.hpp"
#include "store/redaction/redaction.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using terminal_history::TerminalHistoryEntry;
namespace history = commands::history;

class History : public ::testing::Test {
  protected:
    void SetUp() override {
        auto connection = database::open(dir.path());
        ASSERT_TRUE(connection) << connection.error().display();
        state = std::make_shared<AppState>(std::move(*connection), false);
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)));
    }
    void TearDown() override { redaction::testing::reset(); }

    static constexpr std::int64_t kStart = 1'800'000'000'000;

    std::optional<TerminalHistoryEntry> record(const std::string& server, const std::string& line) {
        auto r = history::record(*state, server, line, clock);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : std::nullopt;
    }
    std::vector<std::string> commands_of(const std::string& server) {
        auto listed = history::list(*state, server);
        EXPECT_TRUE(listed);
        std::vector<std::string> out;
        if (listed)
            for (const auto& e : *listed)
                out.push_back(e.command);
        return out;
    }
    void at(std::int64_t ms) {
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    }

    TempDir dir;
    std::shared_ptr<AppState> state;
    clock::testing::ManualClock clock;
};

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST_F(History, WhichLinesAreKeptAndWhichIdsAreRefused) {
    redaction::register_secret("zq7-secret-42");
    struct Refused {};  // a validation error on terminal_history
    struct Case {
        const char* what;
        std::string server;
        std::string line;
        std::variant<std::nullopt_t, std::string, Refused> kept;
    };
    const std::string id128 = repeated("s", 128);
    const Case cases[] = {
        {"a plain line", "srv-1", "ls -la", std::string("ls -la")},
        {"trailing spaces trimmed", "srv-1", "uptime   \t ", std::string("uptime")},
        {"a leading space", "srv-1", " ls", std::nullopt},
        {"a leading tab", "srv-1", "\tls", std::nullopt},
        {"empty", "srv-1", "", std::nullopt},
        {"1024 characters", "srv-1", repeated("a", 1024), repeated("a", 1024)},
        {"1025 characters", "srv-1", repeated("a", 1025), std::nullopt},
        {"1024 two-byte characters", "srv-1", repeated("\u00e9", 1024), repeated("\u00e9", 1024)},
        {"1025 two-byte characters", "srv-1", repeated("\u00e9", 1025), std::nullopt},
        {"1024 characters and trailing spaces", "srv-1", repeated("b", 1024) + "  ",
         repeated("b", 1024)},
        {"an inner tab", "srv-1", "echo a\tb", std::nullopt},
        {"an inner line feed", "srv-1", "echo a\nls", std::nullopt},
        {"a C1 control", "srv-1", "echo \u0085x", std::nullopt},
        {"DEL", "srv-1", "echo \x7Fx", std::nullopt},
        {"a registered secret", "srv-1", "echo zq7-secret-42", std::nullopt},
        {"an inline secret", "srv-1", "export API_TOKEN=abc", std::nullopt},
        {"a password glued to -p", "srv-1", "mysql -u root -phunter2", std::nullopt},
        {"a 128-character id", id128, "ls", std::string("ls")},
        {"a 128-character id of two-byte characters", repeated("\u00e9", 128), "ls",
         std::string("ls")},
        {"a 129-character id", id128 + "s", "ls", Refused{}},
        {"an id of spaces only", "   ", "ls", Refused{}},
        {"an empty id", "", "ls", Refused{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = history::record(*state, c.server, c.line, clock);
        if (std::holds_alternative<Refused>(c.kept)) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), "validation.invalid_value");
            EXPECT_EQ(r.error().context().at("field"), "terminal_history");
            EXPECT_EQ(r.error().message(), "server id must be 1-128 characters");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        if (std::holds_alternative<std::nullopt_t>(c.kept)) {
            EXPECT_FALSE(*r);
            continue;
        }
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->command, std::get<std::string>(c.kept));
        EXPECT_EQ((*r)->count, 1u);
        EXPECT_EQ((*r)->last_used, kStart);
    }
    // The list and clear refuse the same ids.
    for (const std::string& bad : {id128 + "s", std::string("  ")}) {
        auto listed = history::list(*state, bad);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().context().at("field"), "terminal_history");
        auto cleared = history::clear(*state, bad);
        ASSERT_FALSE(cleared);
        EXPECT_EQ(cleared.error().context().at("field"), "terminal_history");
    }
}

TEST_F(History, UsesCountUpAndTheTimeNeverMovesBack) {
    ASSERT_EQ(record("srv-1", "make test"), (TerminalHistoryEntry{"make test", 1, kStart}));
    at(kStart + 5000);
    ASSERT_EQ(record("srv-1", "make test"), (TerminalHistoryEntry{"make test", 2, kStart + 5000}));
    at(kStart - 60000);  // an earlier clock
    ASSERT_EQ(record("srv-1", "make test"), (TerminalHistoryEntry{"make test", 3, kStart + 5000}));
    // The same line with trailing spaces is the same line.
    ASSERT_EQ(record("srv-1", "make test  "),
              (TerminalHistoryEntry{"make test", 4, kStart + 5000}));
    EXPECT_EQ(records::write(*history::list(*state, "srv-1")),
              R"([{"command":"make test","count":4,"last_used":1800000005000}])");

    // An id with trailing spaces names another server's history.
    ASSERT_TRUE(record("srv-1 ", "ls"));
    EXPECT_EQ(commands_of("srv-1"), std::vector<std::string>{"make test"});
    EXPECT_EQ(commands_of("srv-1 "), std::vector<std::string>{"ls"});
}

TEST_F(History, EachServerKeepsItsFiveHundredMostRecentLines) {
    ASSERT_TRUE(record("other", "uptime"));
    for (int i = 0; i < 501; ++i) {
        at(kStart + 1 + i);
        ASSERT_TRUE(record("srv-1", "echo " + std::to_string(i)));
    }
    auto listed = commands_of("srv-1");
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front(), "echo 500");  // most recent first
    EXPECT_EQ(listed.back(), "echo 1");     // the oldest line went
    {
        auto db = state->db.lock();
        EXPECT_EQ(
            *db->query_int64("SELECT count(*) FROM terminal_history WHERE server_id = 'srv-1'"),
            500);
    }
    EXPECT_EQ(commands_of("other"), std::vector<std::string>{"uptime"});

    // On equal times the more used line comes first, and wins the last place.
    at(kStart + 10'000);
    ASSERT_TRUE(record("tie", "a"));
    ASSERT_TRUE(record("tie", "b"));
    ASSERT_TRUE(record("tie", "b"));
    EXPECT_EQ(commands_of("tie"), (std::vector<std::string>{"b", "a"}));
}

TEST_F(History, ClearingOneServerOrEveryServer) {
    ASSERT_TRUE(record("srv-1", "ls"));
    ASSERT_TRUE(record("srv-1", "pwd"));
    ASSERT_TRUE(record("srv-2", "ls"));
    ASSERT_TRUE(record("srv-3", "id"));
    EXPECT_EQ(history::clear(*state, std::string("srv-1")), 2u);
    EXPECT_EQ(history::clear(*state, std::string("srv-1")), 0u);
    EXPECT_EQ(commands_of("srv-2"), std::vector<std::string>{"ls"});
    EXPECT_EQ(history::clear(*state, std::nullopt), 2u);
    EXPECT_TRUE(commands_of("srv-2").empty());
    EXPECT_TRUE(commands_of("srv-3").empty());
}

TEST_F(History, ALineIsHiddenOnceItsSecretIsRegistered) {
    ASSERT_TRUE(record("srv-1", "echo later-known-pw"));
    ASSERT_TRUE(record("srv-1", "ls"));
    EXPECT_EQ(commands_of("srv-1").size(), 2u);
    redaction::register_secret("later-known-pw");
    EXPECT_EQ(commands_of("srv-1"), std::vector<std::string>{"ls"});
    auto db = state->db.lock();
    EXPECT_EQ(*db->query_int64("SELECT count(*) FROM terminal_history"), 2);  // the row stays
}

TEST_F(History, NothingIsKeptWhileThePolicyIsOff) {
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"history.terminal_recording", false}}, "member");
    }
    auto r = history::record(*state, "srv-1", "ls", clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(commands_of("srv-1").empty());
    // The id is still checked first.
    EXPECT_FALSE(history::record(*state, " ", "ls", clock));
}

}  // namespace
}  // namespace klv::test
