// The judging vocabulary: the refusal phrases, the line helpers, the rules every judge applies
// first, and the outcome of a run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {
namespace {

using namespace catalog;

Evidence ev(const std::string& probe, Verdict verdict) {
    Evidence e;
    e.probe = probe;
    e.verdict = verdict;
    e.exit_code = 0;
    return e;
}

TEST(DiagnosticVocabulary, DeniedPhrases) {
    const std::pair<std::string, bool> cases[] = {
        {"cat: /var/log/x: Permission denied", true},
        {"PERMISSION DENIED", true},
        {"Permission Denied", true},
        {"permission-denied", false},
        {"Operation not permitted", true},
        {"Hint: You are currently not seeing messages from other users", true},
        {"No journal files were opened due to insufficient permissions.", true},
        {"everything fine", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(denied(text), expected) << text;
    }
}

TEST(DiagnosticVocabulary, LinesAndFirstLine) {
    EXPECT_EQ(lines("  a \r\n\n\t\nb\r\n c"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(first_line("\n  \n\t\n"), "");
    EXPECT_EQ(unknown_saying("\n  \n"), (Finding{"", std::nullopt, Verdict::unknown}));
    EXPECT_EQ(first_line("\n  first one \nsecond"), "first one");
}

TEST(DiagnosticVocabulary, ClipLineCountsCodePoints) {
    const std::string exact(160, 'x');
    EXPECT_EQ(clip_line(exact, 160), exact);
    EXPECT_EQ(clip_line(exact + "y", 160), exact + "\xE2\x80\xA6");
    std::string two_byte;
    for (int i = 0; i < 120; ++i)
        two_byte += "\xC3\xA9";
    EXPECT_EQ(clip_line(two_byte, 160), two_byte);
    std::string long_two_byte = two_byte + two_byte;  // 240 characters
    EXPECT_EQ(clip_line(long_two_byte, 160), long_two_byte.substr(0, 320) + "\xE2\x80\xA6");
}

TEST(DiagnosticVocabulary, KeyValuesSectionsAndField) {
    const auto kv = key_values("a=1\nb = 2\nno equals\n a= 3 \n");
    EXPECT_EQ(kv.size(), 2u);
    EXPECT_EQ(kv.at("a"), "3");
    EXPECT_EQ(kv.at("b"), "2");

    const auto s = sections("plain\n## a\nline\n## b\n");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (Section{"a", {"line"}}));
    EXPECT_EQ(s[1], (Section{"b", {}}));
    const auto hashes = sections("## x\n##\n##y\n");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].lines, (std::vector<std::string_view>{"##", "##y"}));

    const std::vector<std::string_view> fields = {"Leap no colon", "Leap status: Normal", "Ref: x"};
    EXPECT_EQ(field(fields, "Leap"), std::nullopt);
    EXPECT_EQ(field(fields, "Ref"), "x");
    EXPECT_EQ(field(fields, "Missing"), std::nullopt);
}

TEST(DiagnosticVocabulary, JoinedAndOr) {
    EXPECT_EQ(joined({"a", "b"}, {"b", "c", "c"}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(or_("   ", "fallback"), "fallback");
    EXPECT_EQ(or_(" x ", "fallback"), " x ");
}

TEST(DiagnosticVocabulary, CommonRulesComeBeforeEveryJudge) {
    struct Case {
        std::optional<std::int32_t> code;
        std::optional<Reason> reason;
    };
    const Case cases[] = {
        {std::nullopt, Reason::partial}, {124, Reason::timeout}, {143, Reason::timeout},
        {127, Reason::dependency},       {0, std::nullopt},      {1, std::nullopt}};
    for (const auto& c : cases) {
        const auto f = common_rules({c.code, "ok all fine", "", 0});
        if (c.reason) {
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(*f, (Finding{"", c.reason, Verdict::unknown}));
        } else {
            EXPECT_FALSE(f.has_value());
        }
    }
}

TEST(DiagnosticVocabulary, OutcomeFromCausesAndKeyProbes) {
    Ctx ctx;
    ctx.evidence = {{ev("key", Verdict::ok), ""}, {ev("other", Verdict::fail), ""}};
    EXPECT_EQ(outcome({}, {"key"}, ctx), Outcome::healthy);
    EXPECT_EQ(outcome({cause("c", "", {}, {}, {})}, {"key"}, ctx), Outcome::cause);
    EXPECT_EQ(outcome({}, {"key", "absent"}, ctx), Outcome::inconclusive);
    ctx.evidence[0].first.verdict = Verdict::unknown;
    EXPECT_EQ(outcome({}, {"key"}, ctx), Outcome::inconclusive);

    EXPECT_EQ(ctx.good({"other", "key"}), std::vector<std::string>{});
    EXPECT_EQ(ctx.bad({"absent", "other", "key"}), std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace klv::diagnostic_recipes
