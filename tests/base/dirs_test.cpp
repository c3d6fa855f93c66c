#include "base/dirs.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace klv::dirs {
namespace {

TEST(Dirs, XdgRules) {
    struct Case {
        std::optional<std::string> data, state;
        std::string want_data, want_state;
    } cases[] = {
        {std::nullopt, std::nullopt, "/home/u/.local/share/app.kelvantrim.desktop",
         "/home/u/.local/state"},
        {"/d", "/s", "/d/app.kelvantrim.desktop", "/s"},
        // Relative values are ignored, as the base directory rules require.
        {"rel/d", "rel/s", "/home/u/.local/share/app.kelvantrim.desktop", "/home/u/.local/state"},
        {"", "", "/home/u/.local/share/app.kelvantrim.desktop", "/home/u/.local/state"},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env;
        env.set("HOME", "/home/u").set("XDG_DATA_HOME", c.data).set("XDG_STATE_HOME", c.state);
        EXPECT_EQ(app_data()->string(), c.want_data);
        EXPECT_EQ(state_home()->string(), c.want_state);
    }
}

}  // namespace
}  // namespace klv::dirs
