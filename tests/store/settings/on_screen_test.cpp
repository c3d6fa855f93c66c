// The table of the settings record that the Settings screen's test reads as well
// (data/settings_on_screen.json): every member is placed on or off the screen, and each bound
// it lists is the backend's own.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings/app_settings.hpp"

namespace klv::settings {
namespace {

using nlohmann::json;

json table() {
    std::ifstream in(std::string(KLV_SETTINGS_DATA) + "/settings_on_screen.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// The defaults' JSON with one member (a dotted path for a nested one) set to `value`.
json with(const std::string& key, long long value) {
    json doc = records::to_value(AppSettings{});
    auto dot = key.find('.');
    if (dot == std::string::npos)
        doc[key] = value;
    else
        doc[key.substr(0, dot)][key.substr(dot + 1)] = value;
    return doc;
}

// Accepted: read and validated; refused by the reader or by validate(), which must name the key.
bool accepted(const std::string& key, long long value) {
    auto read = read_settings_value(with(key, value));
    if (!read) return false;
    auto problem = first_problem(*read);
    if (problem) {
        EXPECT_EQ(problem->field, key) << value;
    }
    return !problem;
}

TEST(SettingsOnScreen, EveryMemberIsPlacedOnceOnOrOffTheScreen) {
    json t = table();
    std::set<std::string> placed;
    for (const auto& side : {"on_screen", "off_screen"})
        for (const auto& key : t[side])
            EXPECT_TRUE(placed.insert(key.get<std::string>()).second) << key << " is placed twice";
    std::set<std::string> members;
    const json defaults = records::to_value(AppSettings{});
    for (const auto& [key, value] : defaults.items())
        members.insert(key);
    EXPECT_EQ(placed, members);
}

TEST(SettingsOnScreen, TheBoundsAreTheBackendsOwn) {
    const json bounds = table()["bounds"];
    for (const auto& [key, bound] : bounds.items()) {
        long long min = bound[0].get<long long>();
        long long max = bound[1].get<long long>();
        EXPECT_TRUE(accepted(key, min)) << key << " refuses its least value " << min;
        EXPECT_TRUE(accepted(key, max)) << key << " refuses its greatest value " << max;
        EXPECT_FALSE(accepted(key, min - 1)) << key << " accepts " << min - 1;
        EXPECT_FALSE(accepted(key, max + 1)) << key << " accepts " << max + 1;
    }
}

}  // namespace
}  // namespace klv::settings
