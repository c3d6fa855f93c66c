// The inline-secret patterns against a second engine (Python's re) on a corpus of lines to keep
// and lines to refuse, and the audit log's text cleaning, which cuts a command where the first
// pattern match begins.

#include "terminal/history/patterns/inline_secrets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audit_log/text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using json = nlohmann::json;

struct CorpusLine {
    std::string line;
    bool secret = false;
};

std::vector<CorpusLine> corpus() {
    std::ifstream in(KLV_INLINE_SECRETS_CORPUS);
    std::vector<CorpusLine> out;
    for (std::string raw; std::getline(in, raw);) {
        if (raw.empty()) continue;
        auto v = json::parse(raw);
        out.push_back({v.at("line").get<std::string>(), v.at("secret").get<bool>()});
    }
    return out;
}

// Each pattern's leftmost match start per corpus line, as Python's re finds it.
std::vector<std::vector<std::optional<std::size_t>>> python_starts(const TempDir& dir) {
    const auto patterns = dir / "patterns.txt";
    {
        std::ofstream out(patterns);
        for (std::size_t i = 0; i < terminal_history::kInlineSecretPatternCount; ++i)
            out << terminal_history::inline_secret_pattern(i) << "\n";
    }
    auto run = run_process({"/usr/bin/python3", KLV_INLINE_SECRETS_ORACLE, patterns.string(),
                            KLV_INLINE_SECRETS_CORPUS});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::vector<std::optional<std::size_t>>> out;
    std::istringstream lines(run.out);
    for (std::string raw; std::getline(lines, raw);) {
        std::vector<std::optional<std::size_t>> starts;
        for (const auto& v : json::parse(raw))
            starts.push_back(v.is_null() ? std::nullopt
                                         : std::optional<std::size_t>(v.get<std::size_t>()));
        out.push_back(std::move(starts));
    }
    return out;
}

TEST(InlineSecrets, ThePatternsAgreeWithPythonOnTheCorpus) {
    TempDir dir;
    const auto lines = corpus();
    const auto starts = python_starts(dir);
    ASSERT_EQ(starts.size(), lines.size());
    std::vector<bool> pattern_used(terminal_history::kInlineSecretPatternCount, false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [line, secret] = lines[i];
        SCOPED_TRACE(line);
        ASSERT_EQ(starts[i].size(), terminal_history::kInlineSecretPatternCount);
        std::optional<std::size_t> first;
        for (std::size_t p = 0; p < starts[i].size(); ++p) {
            if (!starts[i][p]) continue;
            pattern_used[p] = true;
            if (!first || *starts[i][p] < *first) first = starts[i][p];
        }
        EXPECT_EQ(first.has_value(), secret) << "the corpus says otherwise than Python";
        EXPECT_EQ(terminal_history::looks_like_inline_secret(line), secret);
        EXPECT_EQ(terminal_history::first_inline_secret_offset(line), first);
    }
    // Every pattern is exercised by some line of the corpus.
    for (std::size_t p = 0; p < pattern_used.size(); ++p)
        EXPECT_TRUE(pattern_used[p]) << "no corpus line matches pattern " << p + 1;
}

TEST(InlineSecrets, NamedCases) {
    using terminal_history::first_inline_secret_offset;
    using terminal_history::looks_like_inline_secret;
    EXPECT_EQ(first_inline_secret_offset("export API_TOKEN=abc"), 0u);
    EXPECT_EQ(first_inline_secret_offset("ls; cat <<EOF"), 8u);
    EXPECT_FALSE(first_inline_secret_offset(""));
    EXPECT_FALSE(looks_like_inline_secret(""));
    EXPECT_FALSE(looks_like_inline_secret("echo word"));
    EXPECT_TRUE(looks_like_inline_secret("mysql -u root -pTopSecret db"));
    // Text that is not UTF-8 is judged all the same and never fails the match.
    EXPECT_TRUE(looks_like_inline_secret("\xFF password=x"));
    EXPECT_FALSE(looks_like_inline_secret("\xFF\xFE plain"));
}

// The audit log stores a command cut where the first inline secret begins, with a mask after it.
TEST(InlineSecrets, TheAuditLogCutsCommandsAtTheFirstMatch) {
    TempDir dir;
    const auto lines = corpus();
    const auto starts = python_starts(dir);
    ASSERT_EQ(starts.size(), lines.size());
    const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i].line;
        SCOPED_TRACE(line);
        std::optional<std::size_t> first;
        for (const auto& s : starts[i])
            if (s && (!first || *s < *first)) first = s;
        auto cleaned = audit_log::text::clean_text(line, 4096);
        if (!first) {
            EXPECT_EQ(cleaned.value_or(""), std::string(audit_log::text::trim(line)));
            continue;
        }
        std::string expected(audit_log::text::trim(line.substr(0, *first) + mask));
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(*cleaned, expected);
    }
}

}  // namespace
}  // namespace klv::test
