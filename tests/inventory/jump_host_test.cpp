// The legacy jump host rows over a real SQLite file: the checks of a row before it is saved, and
// the save, read and delete of the one row a server has.

#include "inventory/jump_host.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/rows/rows_fixture.hpp"

namespace klv::test {
namespace {

using jump_host::JumpHostConfig;

const std::string kHost =
    "invalid SSH host name; use a DNS name, IPv4 address, or raw IPv6 address";

JumpHostConfig config(std::string host = "jump.example", std::uint16_t port = 2222,
                      std::string user = "hop", std::string key = "/home/ops/.ssh/id") {
    return JumpHostConfig{"target", std::move(host), port, std::move(user), std::move(key)};
}

class JumpHosts : public RowsTest {
  protected:
    void SetUp() override {
        RowsTest::SetUp();
        plant_server("target", "target");
    }
    std::optional<JumpHostConfig> stored() {
        auto row = jump_host::get(db_, "target");
        EXPECT_TRUE(row) << row.error().display();
        return row ? *row : std::nullopt;
    }
};

TEST_F(JumpHosts, SaveRefusesTheFirstProblemAndWritesNothing) {
    struct Case {
        const char* name;
        JumpHostConfig row;
        std::string message;
    };
    const Case cases[] = {
        {"empty host", config(""), kHost},
        {"option-like host", config("-oProxyCommand=x"), kHost},
        {"host with a space", config("a b"), kHost},
        {"host before port", config("a b", 0), kHost},
        {"port 0", config("jump.example", 0), "invalid SSH port"},
        {"option-like user", config("jump.example", 22, "-l"),
         "invalid SSH user name; it must not be empty, begin with -, or hold spaces or control "
         "characters"},
        {"blank key path", config("jump.example", 22, "hop", " "),
         "the key file path must be 1 to 4096 characters"},
        {"long key path", config("jump.example", 22, "hop", "/" + std::string(4096, 'k')),
         "the key file path must be 1 to 4096 characters"},
        {"quoted key path", config("jump.example", 22, "hop", "/k/\"id"),
         "the key file path must be a single line without double quotes"},
        {"two-line key path", config("jump.example", 22, "hop", "/k/id\n-oX"),
         "the key file path must be a single line without double quotes"},
    };
    for (const auto& c : cases) {
        auto checked = jump_host::validate(c.row);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().display(), c.message) << c.name;
        auto saved = jump_host::save(db_, c.row);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().display(), c.message) << c.name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM jump_hosts"), 0) << c.name;
    }
    EXPECT_TRUE(jump_host::validate(config("fd00::7", 22, "hop", "")));  // no key: the agent
}

TEST_F(JumpHosts, SaveGetReplaceAndRemove) {
    auto none = jump_host::get(db_, "target");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(jump_host::save(db_, config()));
    EXPECT_EQ(stored(), std::optional(config()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jump_hosts WHERE updated_at LIKE '20%+00:00'"), 1);

    // One row per server: a second save replaces it.
    ASSERT_TRUE(jump_host::save(db_, config("10.0.0.9", 22, "ops", "")));
    EXPECT_EQ(stored(), std::optional(config("10.0.0.9", 22, "ops", "")));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jump_hosts"), 1);

    // A row for a server that does not exist is refused by the database.
    auto orphan = config();
    orphan.server_id = "nope";
    EXPECT_FALSE(jump_host::save(db_, orphan));

    EXPECT_EQ(jump_host::remove(db_, "target"), true);
    EXPECT_EQ(jump_host::remove(db_, "target"), false);
    EXPECT_EQ(stored(), std::optional<JumpHostConfig>());
}

}  // namespace
}  // namespace klv::test
