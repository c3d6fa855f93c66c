// The verifier format, the passphrase rules, the throttle table and the idle clock: pure
// functions, checked against strings made by the reference argon2 tool and python-cryptography.

#include "store/app_lock/verifier.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "store/app_lock/app_lock.hpp"
#include "support/process.hpp"

namespace klv::app_lock {
namespace {

using namespace std::chrono_literals;

TEST(Verifier, AcceptsEveryArgon2VariantAndVersion) {
    // Made with the reference tool: echo -n "correct horse" | argon2 saltsaltsalt -<t> -v <v>
    // -t 2 -k 64 -p 2 -l 20 -e, plus the tool's documented example and a string with keyid and
    // data fields made by python-cryptography (data is the associated data of the hash).
    struct Case {
        const char* phc;
        const char* passphrase;
    } cases[] = {
        {"$argon2d$v=16$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$dzkzw22tZLHrVVORg4zPUrhi/KI",
         "correct horse"},
        {"$argon2d$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$1Z2cjZnpZyklh8/qTKW6xpFiAbI",
         "correct horse"},
        {"$argon2i$v=16$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$drapMQw5txVlJCGkIBdaw+4vCqY",
         "correct horse"},
        {"$argon2i$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$vHRJm6YaWRw3YQKbrWTN6aNrawM",
         "correct horse"},
        {"$argon2id$v=16$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$h/Em5Syn81K/TVUrZpgyUbJbv1c",
         "correct horse"},
        {"$argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
         "correct horse"},
        // Without a version the string is version 19.
        {"$argon2id$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo", "correct horse"},
        {"$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG", "password"},
        {"$argon2id$v=19$m=32,t=1,p=1,keyid=a2V5MQ,data=a2VsdmFudHJpbS1hZA$YXNzb2NpYXRlZC1zYWx0IQ$"
         "usSN7+Ewy9S7hwRlMlJZS9/NQCngqc+sHI+o5FSyUaQ",
         "passphrase with data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phc);
        auto phc = parse_phc(c.phc);
        ASSERT_TRUE(phc);
        EXPECT_TRUE(verify_passphrase(*phc, c.passphrase));
        EXPECT_FALSE(verify_passphrase(*phc, std::string(c.passphrase) + " "));
    }
    // A version-16 hash read as the default version 19 does not match.
    auto v16_as_default =
        parse_phc("$argon2id$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$h/Em5Syn81K/TVUrZpgyUbJbv1c");
    ASSERT_TRUE(v16_as_default);
    EXPECT_FALSE(verify_passphrase(*v16_as_default, "correct horse"));
}

TEST(Verifier, RejectsTextThatIsNoArgon2String) {
    const char* cases[] = {
        "",
        "not a verifier",
        "$argon2x$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA",
        "$argon2id$v=18$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=2,x=1$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=-64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=99999999999,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0==$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=2$c2Fs*HNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0",
        "$argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$",
        "$argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo$extra",
        "argon2id$v=19$m=64,t=2,p=2$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
    };
    for (const char* c : cases)
        EXPECT_FALSE(parse_phc(c)) << c;
}

TEST(Verifier, ParametersTheHasherRefusesNeverMatch) {
    // Well formed, but below Argon2's minimums: memory under 8 KiB per lane, no passes, a
    // 3-byte output, a 4-byte salt.
    const char* cases[] = {
        "$argon2id$v=19$m=4,t=2,p=1$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=0,p=1$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=0$c2FsdHNhbHRzYWx0$aKtH6KEl3td/prQN1s9CWBUUAYo",
        "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$aKtH",
        "$argon2id$v=19$m=64,t=2,p=1$c2FsdA$aKtH6KEl3td/prQN1s9CWBUUAYo",
    };
    for (const char* c : cases) {
        auto phc = parse_phc(c);
        ASSERT_TRUE(phc) << c;
        EXPECT_FALSE(verify_passphrase(*phc, "correct horse")) << c;
    }
}

TEST(Verifier, NewVerifiersUseTheFixedCostAndAFreshSalt) {
    auto first = derive_verifier("täglich-passphrase");
    auto second = derive_verifier("täglich-passphrase");
    ASSERT_TRUE(first && second);
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_EQ(first->rfind(prefix, 0), 0u) << *first;
    // 16 bytes of salt and 32 of hash in unpadded Base64: 22 and 43 characters.
    const auto rest = first->substr(prefix.size());
    ASSERT_EQ(rest.size(), 22u + 1 + 43) << *first;
    EXPECT_EQ(rest[22], '$');
    EXPECT_NE(*first, *second);
    EXPECT_NE(first->substr(prefix.size(), 22), second->substr(prefix.size(), 22));

    auto phc = parse_phc(*first);
    ASSERT_TRUE(phc);
    EXPECT_EQ(phc->salt.size(), 16u);
    EXPECT_EQ(phc->hash.size(), 32u);
    EXPECT_TRUE(verify_passphrase(*phc, "täglich-passphrase"));
    EXPECT_FALSE(verify_passphrase(*phc, "taglich-passphrase"));

    // The reference tool makes the same string from the same salt. Its salt is an argument, so
    // take a verifier whose salt has no NUL byte.
    std::string verifier = *first;
    for (int i = 0; i < 50 && std::ranges::count(parse_phc(verifier)->salt, 0) > 0; ++i)
        verifier = *derive_verifier("täglich-passphrase");
    const auto salt = parse_phc(verifier)->salt;
    auto reference =
        test::run_process({"/usr/bin/argon2", std::string(salt.begin(), salt.end()), "-id", "-v",
                           "13", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"},
                          {.stdin_data = "täglich-passphrase"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    EXPECT_EQ(reference.out, verifier + "\n");
}

TEST(Verifier, Sha256Base64) {
    EXPECT_EQ(sha256_b64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(sha256_b64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(sha256_b64("$argon2id$v=19$m=19456,t=2,p=1$x$y").size(), 44u);
}

TEST(Passphrase, Rules) {
    const std::string too_short = "App-lock passphrase must be at least 8 characters.";
    const std::string too_long = "App-lock passphrase is too long.";
    struct Case {
        std::string text;
        std::string error;  // "" when valid
    } cases[] = {
        {"", too_short},
        {"1234567", too_short},
        {"12345678", ""},
        {"\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb", ""},  // 8 two-byte characters
        {"\U0001F512\U0001F512\U0001F512\U0001F512\U0001F512\U0001F512\U0001F512", too_short},
        {std::string(1024, 'a'), ""},
        {std::string(1025, 'a'), too_long},
        // 1026 bytes but only 342 characters: too long all the same.
        {[] {
             std::string s;
             for (int i = 0; i < 342; ++i)
                 s += "\u20ac";
             return s;
         }(),
         too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        auto result = validate_passphrase(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().display();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

TEST(Throttle, BlockAfterEachConsecutiveFailure) {
    const std::pair<std::uint32_t, std::uint64_t> table[] = {
        {0, 0},  {1, 0},   {2, 0},    {3, 2},    {4, 4},    {5, 8},    {6, 16},   {7, 32},
        {8, 64}, {9, 128}, {10, 256}, {11, 300}, {12, 300}, {18, 300}, {19, 300}, {UINT32_MAX, 300},
    };
    for (const auto& [failures, secs] : table)
        EXPECT_EQ(block_secs(failures), secs) << failures << " failures";
    auto e = LockError::throttled(7);
    EXPECT_EQ(e.kind, LockErrorKind::Throttled);
    EXPECT_EQ(e.retry_secs, 7u);
    EXPECT_EQ(e.message, "Too many incorrect passphrases. Try again in 7 seconds.");
    EXPECT_EQ(LockError::boxed(LockErrorKind::VerifierMissing, "x").retry_secs, std::nullopt);
}

TEST(IdleClock, LargerOfTheTwoClocksAndAStepBackLimit) {
    const auto mono = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    const Activity activity{mono, wall};
    struct Case {
        const char* name;
        std::chrono::seconds mono_elapsed;
        std::chrono::seconds wall_elapsed;
        Duration want;
    } cases[] = {
        {"both advance", 10s, 10s, 10s},
        {"suspend: wall ahead", 10s, 600s, 600s},
        {"wall set back 60 s", 30s, -60s, 30s},
        {"wall set back exactly 120 s", 30s, -120s, 30s},
        {"wall set back 121 s", 30s, -121s, Duration::max()},
        {"no time at all", 0s, 0s, 0s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(activity.idle_at(mono + c.mono_elapsed, wall + c.wall_elapsed), c.want) << c.name;

    // With the real clocks: an activity stamped 121 s in the wall clock's future is what a clock
    // set back by 121 s looks like.
    EXPECT_EQ((Activity{std::chrono::steady_clock::now(), std::chrono::system_clock::now() + 121s})
                  .idle(),
              Duration::max());
    EXPECT_LT(
        (Activity{std::chrono::steady_clock::now(), std::chrono::system_clock::now() + 60s}).idle(),
        1s);
}

TEST(BiometricRecordText, ObjectOrArrayOfThreeStrings) {
    struct Case {
        const char* json;
        bool accepted;
    } cases[] = {
        {R"({"challenge":"Y2g=","token_sha256":"t","verifier_sha256":"v"})", true},
        {R"(["Y2g=","t","v"])", true},
        {R"({"challenge":"Y2g=","token_sha256":"t"})", false},
        {R"({"challenge":1,"token_sha256":"t","verifier_sha256":"v"})", false},
        {R"(["Y2g=","t"])", false},
        {R"(["Y2g=","t","v","w"])", false},
        {R"("text")", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        auto record = parse_biometric_record(c.json);
        EXPECT_EQ(record.has_value(), c.accepted) << c.json;
        if (record) {
            EXPECT_EQ(record->verifier_sha256, "v");
        }
    }
}

}  // namespace
}  // namespace klv::app_lock
