// The page's menu texts: how each is cleaned and how the record is read.
#include <gtest/gtest.h>

#include <string>

#include "app/tray/labels.hpp"

namespace klv::tray {
namespace {

TEST(TrayLabelsSanitized, CleansCutsAndFallsBack) {
    const std::string c120(120, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"kept as sent", "Ouvrir Kelvantrim", "Ouvrir Kelvantrim"},
        {"empty falls back", "", "DEFAULT"},
        {"only blanks, tabs and line breaks fall back", " \t\r\n  ", "DEFAULT"},
        {"embedded line break becomes a blank", "Open\nnow", "Open now"},
        {"C1 controls and DEL become blanks",
         "a\u0085b\x7f"
         "c\u009fd",
         "a b c d"},
        {"Unicode white space trimmed at both ends", "\u3000\u00a0Menu\u2003", "Menu"},
        {"130 characters cut to 120", std::string(130, 'x'), c120},
        {"cut before trimming: blanks inside the first 120 go too",
         std::string(115, 'y') + std::string(10, ' ') + "tail", std::string(115, 'y')},
        {"characters, not bytes",
         std::string(60, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 70; ++i)
                     s += "\u00e9";
                 return s;
             }(),
         std::string(60, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 60; ++i)
                     s += "\u00e9";
                 return s;
             }()},
        {"only controls fall back", "\x01\x02\x1f", "DEFAULT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayLabels::sanitized(c.text, "DEFAULT"), c.expected) << c.what;
}

TEST(TrayLabelsRead, MissingKeysTakeDefaultsAndBadValuesAreRefused) {
    // One key: the eleven others are the English defaults.
    auto only_open = records::read<TrayLabels>(std::string_view(R"({"open":"Öffnen","x":1})"));
    ASSERT_TRUE(only_open) << only_open.error().display();
    TrayLabels expected;
    expected.open = "Öffnen";
    EXPECT_EQ(*only_open, expected);
    EXPECT_EQ(TrayLabels().quick_connect, "Quick connect\u2026");

    // The array form takes the fields in order; missing trailing ones keep their defaults.
    auto array = records::read<TrayLabels>(nlohmann::json::parse(R"(["A","B","C"])"));
    ASSERT_TRUE(array) << array.error().display();
    EXPECT_EQ(array->open, "A");
    EXPECT_EQ(array->quick_connect, "C");
    EXPECT_EQ(array->recent_servers, "Recent servers");

    struct Bad {
        const char* text;
        const char* message_part;
    };
    const Bad bad[] = {
        {R"({"open":"a","open":"b"})", "duplicate field `open`"},
        {R"({"open":5})", "invalid type: integer `5`, expected a string"},
        {R"("labels")", "expected struct TrayLabels"},
        {R"(7)", "expected struct TrayLabels"},
        {R"(["1","2","3","4","5","6","7","8","9","10","11","12","13"])", "trailing characters"},
    };
    for (const auto& b : bad) {
        auto read = records::read<TrayLabels>(std::string_view(b.text));
        ASSERT_FALSE(read) << b.text;
        EXPECT_NE(read.error().message().find(b.message_part), std::string::npos)
            << b.text << ": " << read.error().message();
    }
}

TEST(TrayLabelsSanitized, AllTwelveAgainstTheirOwnDefaults) {
    TrayLabels sent;
    for (auto member : TrayLabels::members)
        sent.*member = "  ";
    sent.quit = " Beenden\t";
    TrayLabels expected;
    expected.quit = "Beenden";
    EXPECT_EQ(sent.sanitized_all(), expected);
}

}  // namespace
}  // namespace klv::tray
