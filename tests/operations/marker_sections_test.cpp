#include "operations/marker_sections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace klv::service_inventory {
namespace {

// The token the cases use; "%" in a case stands for it.
const Markers kMarkers("0123456789abcdef0123456789abcdef");

std::string with_token(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += kMarkers.token();
        else
            out += c;
    }
    return out;
}

TEST(MarkerSections, SplitsOutputIntoNamedSections) {
    struct Case {
        const char* what;
        std::string output;
        Sections expected;
    };
    const Case cases[] = {
        {"empty output", "", {}},
        {"lines before the first header and after the end are dropped",
         "noise\n%@@PS@@\n  a 1\n\tb 2\n%@@RC@@ 0\n%@@END@@\n%@@LATE@@\nmore\n",
         {{"END", ""}, {"PS", "  a 1\n\tb 2\n%@@RC@@ 0\n"}}},
        {"spaces and tabs around markers",
         " \t%@@A@@  \nx\n\t%@@END@@ \n",
         {{"A", "x\n"}, {"END", ""}}},
        {"a header with more text behind it is a body line",
         "%@@A@@\n%@@B@@ tail\n",
         {{"A", "%@@B@@ tail\n"}}},
        {"four @ is a body line, five names the empty section",
         "%@@A@@\n%@@@@\n%@@@@@\ny\n",
         {{"", "y\n"}, {"A", "%@@@@\n"}}},
        {"an @ inside a name stays", "%@@a@b@@\nz\n", {{"a@b", "z\n"}}},
        {"RC followed by @@ is a status line, not a header",
         "%@@A@@\n%@@RC@@@@\n",
         {{"A", "%@@RC@@@@\n"}}},
        {"a repeated section keeps its last text",
         "%@@A@@\n1\n%@@B@@\n%@@A@@\n2\n",
         {{"A", "2\n"}, {"B", ""}}},
        {"CR-LF line ends", "%@@A@@\r\nx\r\n%@@END@@\r\n", {{"A", "x\n"}, {"END", ""}}},
        {"a CR not before LF stays", "%@@A@@\nx\ry\r", {{"A", "x\ry\r\n"}}},
        {"no end marker: the last section is still stored",
         "%@@A@@\npartial",
         {{"A", "partial\n"}}},
        {"Unicode white space around a marker", "\u00a0%@@A@@\u2003\nq\n", {{"A", "q\n"}}},
        // What a tool prints cannot end or start a section without the run's token.
        {"markers without the token are body lines",
         "%@@LISTEN@@\nusers:((\"x\n@@END@@\",pid=1))\n@@ADDR@@\n%@@ADDR@@\n[]\n%@@END@@\n",
         {{"ADDR", "[]\n"}, {"END", ""}, {"LISTEN", "users:((\"x\n@@END@@\",pid=1))\n@@ADDR@@\n"}}},
        {"another token, or the token cut or inside a line, is a body line",
         "%@@A@@\nffffffffffffffffffffffffffffffff@@END@@\n0123456789abcdef@@END@@\n"
         "x %@@END@@\n%@@B@@\n",
         {{"A", "ffffffffffffffffffffffffffffffff@@END@@\n0123456789abcdef@@END@@\nx %@@END@@\n"},
          {"B", ""}}},
        {"the token alone or followed by text other than a marker",
         "%@@A@@\n%\n%END\n% @@END@@\n",
         {{"A", "%\n%END\n% @@END@@\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sections expected;
        for (const auto& [name, text] : c.expected)
            expected.emplace(name, with_token(text));
        EXPECT_EQ(kMarkers.sections(with_token(c.output)), expected);
    }
}

TEST(MarkerSections, RowsAndStatus) {
    struct Case {
        const char* what;
        std::string section;
        std::vector<std::string> rows;
        std::optional<std::int32_t> status;
    };
    const Case cases[] = {
        {"missing section", "", {}, std::nullopt},
        {"rows and status 0", "  a 1\n\tb 2\n%@@RC@@ 0\n", {"  a 1", "\tb 2"}, 0},
        {"blank lines are skipped", "\n  \na\n\n", {"a"}, std::nullopt},
        {"nothing behind the marker", "%@@RC@@\n", {}, std::nullopt},
        {"letters behind the marker", "%@@RC@@ abc\n", {}, std::nullopt},
        {"a leading plus", "%@@RC@@ +7\n", {}, 7},
        {"a negative status", "%@@RC@@ -1\n", {}, -1},
        {"beyond 32 bits", "%@@RC@@ 2147483648\n", {}, std::nullopt},
        {"the 32-bit edge", "%@@RC@@ -2147483648\n", {}, -2147483648},
        {"RC then @@", "%@@RC@@@@\n", {}, std::nullopt},
        {"a failing status then 0", "%@@RC@@ 2\n%@@RC@@ 0\n", {}, 0},
        {"0 then an unreadable status", "%@@RC@@ 0\n%@@RC@@ x\n", {}, std::nullopt},
        {"spaces around the status line", "  %@@RC@@  3 \n", {}, 3},
        {"a status line without the token is a row", "%@@RC@@ 2\n@@RC@@ 0\n", {"@@RC@@ 0"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> rows;
        for (const auto& row : c.rows)
            rows.push_back(with_token(row));
        EXPECT_EQ(kMarkers.rows_and_status(with_token(c.section)), (RowsAndStatus{rows, c.status}));
    }
}

TEST(MarkerSections, TaggedLines) {
    struct Case {
        std::string line;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"%@@STATE@@ notdir", "notdir"},
        {"%@@STATE@@\t two words ", "two words"},
        {"%@@STATE@@", ""},
        {"%@@STATE@@notdir", std::nullopt},
        {"%@@STATES@@ x", std::nullopt},
        {"%@@STAT@@ x", std::nullopt},
        {"@@STATE@@ notdir", std::nullopt},
        {"x%@@STATE@@ notdir", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = with_token(c.line);
        const auto got = kMarkers.tagged(line, "STATE");
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.value);
    }
}

TEST(MarkerSections, TheWholeCallingOrder) {
    const Markers markers = Markers::fresh();
    ASSERT_EQ(markers.token().size(), 32u);
    EXPECT_EQ(markers.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Markers::fresh().token(), markers.token());
    const std::string& k = markers.token();
    EXPECT_EQ(markers.script("echo \"$_k@@PS@@\"\n"), "_k=" + k + "\necho \"$_k@@PS@@\"\n");

    const auto map =
        markers.sections(k + "@@PS@@\nrow one\nrow two\n" + k + "@@RC@@ 0\n" + k + "@@END@@\n");
    ASSERT_TRUE(map.contains("END"));
    EXPECT_EQ(section_text(map, "PS"), "row one\nrow two\n" + k + "@@RC@@ 0\n");
    EXPECT_EQ(markers.rows_and_status(section_text(map, "PS")),
              (RowsAndStatus{{"row one", "row two"}, 0}));
    EXPECT_EQ(section_text(map, "MISSING"), "");
}

TEST(MarkerSections, FailureForms) {
    struct Case {
        std::optional<std::int32_t> status;
        std::string detail;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "whatever", "ps did not report a status (output was cut short)"},
        {2, " \tdenied\n", "ps exited with status 2: denied"},
        {2, "", "ps exited with status 2"},
        {2, " \n ", "ps exited with status 2"},
        {-1, "a\nb", "ps exited with status -1: a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(failure("ps", c.status, c.detail), c.expected);
    }
}

}  // namespace
}  // namespace klv::service_inventory
