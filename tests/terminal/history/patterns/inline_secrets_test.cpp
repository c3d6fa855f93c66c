// The inline-secret patterns against a second engine (Python's re) on a corpus of lines to keep
// and lines to refuse, and the audit log's text cleaning, which cuts a command where the first
// pattern match begins.

#include "terminal/history/patterns/inline_secrets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <random>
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

// Key material in text others will read: each rule's boundary and length.
TEST(KeyMaterial, NamedCases) {
    using terminal_history::looks_like_key_material;
    const std::string sixteen = "ABCDEFGHIJ123456";
    struct Case {
        std::string text;
        bool refused;
    };
    std::vector<Case> cases = {
        {"", false},
        {"Disk at 91% on /var", false},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"-----BEGIN EC PRIVATE KEY-----", true},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"-----BEGIN rsa PRIVATE KEY", false},
        {"AKIA" + sixteen.substr(0, 15), false},
        {"AKIA" + sixteen, true},
        {"AKIA" + sixteen + "7", false},
        {"xAKIA" + sixteen, false},
        {"sk-" + std::string(19, 'a'), false},
        {"sk-" + std::string(20, 'a'), true},
        {"task-" + std::string(20, 'a'), false},
        {"see https://h.test/?k=sk-" + std::string(24, 'Z'), true},
    };
    for (std::size_t i = 0; i < terminal_history::kFreeFormTokenPrefixes; ++i) {
        const std::string prefix(terminal_history::kTokenPrefixes[i]);
        cases.push_back({prefix + "a1", true});
        cases.push_back({"token: " + prefix + "9", true});
        cases.push_back({prefix, false});
        cases.push_back({prefix + "-", false});
        cases.push_back({"my" + prefix + "abc", false});
    }
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_key_material(c.text), c.refused) << c.text;
}

// Notes written for people, which go to a model only after a look: a secret told in prose counts
// as much as one in a command line, and ordinary talk about passwords does not.
TEST(WrittenSecret, NamedCases) {
    struct Case {
        std::string text;
        bool secret;
    };
    const Case cases[] = {
        {"", false},
        {"the admin password is Winter2024!", true},
        {"The root Password was hunter2 until Monday", true},
        {"password: hunter2", true},
        {"db passphrase = correct horse", true},
        {"api key is 8f2a9c", true},
        {"the token of the deploy bot is abc123", true},
        {"mysql -u root -pTopSecret", true},
        {"key -----BEGIN OPENSSH PRIVATE KEY----- in the note", true},
        {"token ghp_a1b2c3 leaked", true},
        {"Disk at 91% on /var, restarted nginx", false},
        {"we reset the password for alice", false},
        {"password rotation is overdue", false},
        {"passwords", false},
        {"the secret sauce", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_history::looks_like_written_secret(c.text), c.secret) << c.text;
}

// The last line of a terminal: a prompt that will not echo what is typed, or anything else.
TEST(PasswordPrompt, NamedCases) {
    struct Case {
        std::string line;
        bool prompt;
    };
    const Case cases[] = {
        {"[sudo] password for root:", true},
        {"[sudo] password for root: ", true},
        {"Password:", true},
        {"password:", true},
        {"root@db1's password:", true},
        {"(admin@db1) Password:", true},
        {"Enter passphrase for key '/home/op/.ssh/id_ed25519':", true},
        {"Password for 'https://op@git.example':", true},
        {"New password:", true},
        {"Retype new password:", true},
        {"Verification code:", true},
        {"", false},
        {"ready$", false},
        {"root@db1:~#", false},
        {"ready$ echo password:", false},
        {"root@db1:~# read -p 'Password:' x", false},
        {"> password:", false},
        {"Password: hunter2", false},
        {"password changed", false},
        {"Last login: Mon Dec 28 10:00:00 2026", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal_history::looks_like_password_prompt(c.line), c.prompt) << c.line;
}

// Ten thousand seeded strings built from the rules' own pieces, judged as Python's re judges them.
TEST(KeyMaterial, AgreesWithPythonOnSeededStrings) {
    TempDir dir;
    const auto patterns = dir / "patterns.txt";
    const auto corpus = dir / "corpus.jsonl";
    {
        std::ofstream out(patterns);
        for (std::size_t i = 0; i < terminal_history::kKeyMaterialPatternCount; ++i)
            out << terminal_history::key_material_pattern(i) << "\n";
    }
    std::vector<std::string> pieces = {
        "-----BEGIN ", "PRIVATE KEY", "RSA ",     " ",        "a",         "Z",  "7",
        "_",           "-",           ".",        "/",        "x",         "Q9", "\u00e9",
        "AKIA",        "sk-",         "ABCDEFGH", "12345678", "abcdefghij"};
    for (auto p : terminal_history::kTokenPrefixes)
        pieces.emplace_back(p);
    std::mt19937 random(20261228);
    std::vector<std::string> texts;
    {
        std::ofstream out(corpus);
        for (int n = 0; n < 10000; ++n) {
            std::string text;
            const int count = 1 + static_cast<int>(random() % 8);
            for (int k = 0; k < count; ++k)
                text += pieces[random() % pieces.size()];
            out << json{{"line", text}}.dump() << "\n";
            texts.push_back(std::move(text));
        }
    }
    auto run = run_process(
        {"/usr/bin/python3", KLV_INLINE_SECRETS_ORACLE, patterns.string(), corpus.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::size_t i = 0, refused = 0;
    for (std::string raw; std::getline(lines, raw); ++i) {
        ASSERT_LT(i, texts.size());
        bool python = false;
        for (const auto& v : json::parse(raw))
            python = python || !v.is_null();
        refused += python ? 1 : 0;
        EXPECT_EQ(terminal_history::looks_like_key_material(texts[i]), python) << texts[i];
    }
    EXPECT_EQ(i, texts.size());
    // Both kinds of answer are well represented.
    EXPECT_GT(refused, 1000u);
    EXPECT_LT(refused, 9000u);
}

}  // namespace
}  // namespace klv::test
