#include "store/redaction/redaction.hpp"

#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/threads.hpp"

namespace klv::redaction {
namespace {

const std::string M(kMask);

class Redaction : public ::testing::Test {
  protected:
    void SetUp() override { testing::reset(); }
    void TearDown() override { testing::reset(); }
};

// The reference: every occurrence of every value by naive search, merged, one mask per stretch.
std::string reference_redact(const std::string& text, const std::vector<std::string>& values) {
    std::vector<std::pair<size_t, size_t>> r;
    for (const auto& v : values) {
        if (v.size() < kMinSecretLen) continue;
        for (size_t p = text.find(v); p != std::string::npos; p = text.find(v, p + 1))
            r.emplace_back(p, p + v.size());
    }
    std::sort(r.begin(), r.end());
    std::string out;
    size_t cur = 0;
    for (size_t i = 0; i < r.size();) {
        size_t s = r[i].first, e = r[i].second;
        for (++i; i < r.size() && r[i].first <= e; ++i)
            e = std::max(e, r[i].second);
        out += text.substr(cur, s - cur) + M;
        cur = e;
    }
    return out + text.substr(cur);
}

TEST_F(Redaction, MaskingTable) {
    struct Case {
        std::vector<std::string> secrets;
        std::string text, want;
    } cases[] = {
        {{}, "nothing known here", "nothing known here"},
        {{"abc"}, "abc abc", "abc abc"},  // under 4 bytes: never masked
        {{"hunter2"}, "pw=hunter2;", "pw=" + M + ";"},
        {{"hunter2"}, "hunter2hunter2 and hunter2", M + " and " + M},
        {{"abcdef", "defxyz"}, "..abcdefxyz..", ".." + M + ".."},  // overlapping
        {{"abcd", "efgh"}, "[abcdefgh]", "[" + M + "]"},           // touching
        {{"secret", "supersecretvalue"},
         "a supersecretvalue b secret",
         "a " + M + " b " + M},  // contained
        {{"p\xC3\xA4sswort"}, "x p\xC3\xA4sswort y", "x " + M + " y"},
        {{"token-1234"}, "token-123", "token-123"},  // a proper prefix is left alone
        {{"aaaa"}, "aaaaaaa", M},  // self-overlapping occurrences become one stretch
    };
    for (const Case& c : cases) {
        testing::reset();
        register_secrets(c.secrets);
        EXPECT_EQ(redact_now(c.text), c.want) << c.text;
        EXPECT_EQ(reference_redact(c.text, c.secrets), c.want) << c.text;
        EXPECT_EQ(contains_known_secret(c.text), c.want != c.text) << c.text;
    }
}

TEST_F(Redaction, MaskIsEighteenBytesWhateverItReplaces) {
    EXPECT_EQ(kMask.size(), 18u);
    register_secret(std::string(5000, 'z'));
    EXPECT_EQ(redact_now("<" + std::string(5000, 'z') + ">").size(), 20u);
}

TEST_F(Redaction, MatcherAgreesWithNaiveSearchOnRandomInput) {
    // A tiny alphabet makes overlaps, touches and containment common.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        testing::reset();
        std::vector<std::string> secrets;
        int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            std::string s;
            int len = 4 + static_cast<int>(rng() % 14);  // both short and sampled long values
            for (int j = 0; j < len; ++j)
                s += "ab"[rng() % 2];
            secrets.push_back(s);
        }
        register_secrets(secrets);
        std::string text;
        int len = static_cast<int>(rng() % 80);
        for (int j = 0; j < len; ++j)
            text += "abc"[rng() % 3];
        const std::string want = reference_redact(text, secrets);
        ASSERT_EQ(redact_now(text), want) << text;
    }
}

TEST_F(Redaction, ScanFallbackMasksLongestFirst) {
    register_secrets(std::vector<std::string>{"secret", "topsecret"});
    EXPECT_EQ(redact_by_scan("topsecret secret"), M + " " + M);
}

TEST_F(Redaction, ReferencesAndPinning) {
    register_vault_secret("server::a", "shared-pass");
    register_vault_secret("server::b", "shared-pass");
    forget_vault_secret("server::a", "shared-pass");
    EXPECT_EQ(redact_now("shared-pass"), M);  // still held by server::b
    forget_vault_secret("server::b", "shared-pass");
    EXPECT_EQ(redact_now("shared-pass"), "shared-pass");

    register_vault_secret("server::c", "pinned-pass");
    register_secret("pinned-pass");
    forget_vault_secret("server::c", "pinned-pass");
    EXPECT_EQ(redact_now("pinned-pass"), M);  // registered without a reference: stays

    auto r = read_registry();
    EXPECT_EQ(r.registry.values.size(), r.registry.holders.size());
}

TEST_F(Redaction, ValuesStayOrderedLongestFirst) {
    register_secrets(std::vector<std::string>{"bbbb", "aaaaaa", "cccc", "dddddddd", "eeeeee"});
    auto r = read_registry();
    EXPECT_EQ(r.registry.values,
              (std::vector<std::string>{"dddddddd", "aaaaaa", "eeeeee", "bbbb", "cccc"}));
}

TEST_F(Redaction, MatcherIsRebuiltOnlyAfterAChange) {
    register_secret("first-secret");
    auto m1 = matcher();
    EXPECT_EQ(matcher(), m1);
    register_secret("first-secret");  // already known: nothing changes
    EXPECT_EQ(matcher(), m1);
    register_secret("second-secret");
    auto m2 = matcher();
    EXPECT_NE(m2, m1);
    EXPECT_EQ(m2->size(), 2u);
    EXPECT_EQ(redact_now("second-secret"), M);
}

TEST_F(Redaction, PartialSuffix) {
    register_secret("Abcdefgh");
    struct Case {
        std::string text;
        size_t want;
    } cases[] = {{"xxxAbcde", 5}, {"xxxAbcdefgh", 0}, {"", 0},
                 {"A", 1},        {"Abcdefg", 7},     {"zzz", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(partial_secret_suffix_len(c.text), c.want) << c.text;
    // Only character boundaries of the secret count: "é" is two bytes.
    testing::reset();
    register_secret("\xC3\xA9tage-secret");
    EXPECT_EQ(partial_secret_suffix_len("xx\xC3"), 0u);
    EXPECT_EQ(partial_secret_suffix_len("xx\xC3\xA9t"), 3u);
}

TEST_F(Redaction, PreloadNeverWaitsOnMain) {
    begin_preload();
    ASSERT_TRUE(threads::is_main_thread());
    auto start = std::chrono::steady_clock::now();
    (void)redact("text");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(preload_pending());
}

TEST_F(Redaction, WorkerWaitsUntilThePreloadFinishes) {
    begin_preload();
    std::atomic<bool> done{false};
    std::string seen;
    auto t = threads::spawn("worker", [&] {
        seen = redact("pw loaded-late");
        done = true;
    });
    ASSERT_TRUE(t.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    register_vault_secret("server::x", "loaded-late");
    finish_preload();
    t->join();
    EXPECT_EQ(seen, "pw " + M);  // what the preload registered is masked for the waiter
}

TEST_F(Redaction, PreloadLimitEndsWaitingForGood) {
    testing::set_preload_limit(std::chrono::milliseconds(300));
    begin_preload();
    std::chrono::steady_clock::duration first{}, second{};
    auto t = threads::spawn("worker", [&] {
        auto a = std::chrono::steady_clock::now();
        wait_for_preload();
        auto b = std::chrono::steady_clock::now();
        wait_for_preload();
        first = b - a;
        second = std::chrono::steady_clock::now() - b;
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_GE(first, std::chrono::milliseconds(290));
    EXPECT_LT(second, std::chrono::milliseconds(50));
    EXPECT_FALSE(preload_pending());
}

TEST_F(Redaction, ConcurrentRegistrationAndRedaction) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> leaks{0};
    register_secret("always-known-1");
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                if (redact_now("x always-known-1 y").find("always-known-1") != std::string::npos)
                    ++leaks;
            }
        });
    for (int i = 0; i < 500; ++i)
        register_vault_secret("r", "value-" + std::to_string(i));
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(leaks.load(), 0);
    EXPECT_EQ(redact_now("value-499"), M);
}

}  // namespace
}  // namespace klv::redaction
