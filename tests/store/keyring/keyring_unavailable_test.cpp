// The keyring operations when no Secret Service answers (a private bus with no keyring daemon),
// and the in-memory backend that other modules' tests install.

#include <keyutils.h>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::vault::platform {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new test::SecretServiceEnvironment(test::SecretServicePeer::Mode::BusOnly));

const std::string kMask(redaction::kMask);

class NoSecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        ASSERT_GE(keyctl_join_session_keyring(nullptr), 0) << "no kernel keyring";
    }
    void TearDown() override { redaction::testing::reset(); }
};

TEST_F(NoSecretService, EveryOperationFailsWithItsTextAndACause) {
    const std::string ref = "missing-service::" + uuid_v4();
    struct Case {
        const char* text;
        Status result;
    } cases[] = {
        {"failed to read secret from keyring",
         [&]() -> Status {
             auto read = get_secret(ref);
             if (!read) return std::unexpected(read.error());
             return {};
         }()},
        {"failed to write secret to keyring", set_secret(ref, "never-stored-value")},
        {"failed to delete secret from keyring", delete_secret(ref)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().message(), c.text);
        ASSERT_GE(c.result.error().chain().size(), 2u);
        EXPECT_FALSE(c.result.error().chain()[1].message.empty());
        EXPECT_EQ(c.result.error().display().rfind(std::string(c.text) + ": ", 0), 0u)
            << c.result.error().display();
    }
    // A value that was never stored is not registered either.
    EXPECT_EQ(redaction::redact("never-stored-value"), "never-stored-value");
}

// A bus with nothing on it that provides the Secret Service is no internal fault: every
// operation marks its cause as unreachable, and a command's error says so with the reason.
TEST_F(NoSecretService, AnUnreachableServiceIsItsOwnErrorKind) {
    const std::string ref = "unreachable::" + uuid_v4();
    auto read = get_secret(ref);
    ASSERT_FALSE(read);
    const Status results[] = {std::unexpected(read.error()), set_secret(ref, "never-stored"),
                              delete_secret(ref)};
    for (const auto& result : results) {
        ASSERT_FALSE(result);
        const Error::Link* cause = result.error().find(kErrorDomain);
        ASSERT_NE(cause, nullptr) << result.error().display();
        EXPECT_EQ(cause->code, kKeyringUnreachableCode) << result.error().display();
        EXPECT_EQ(cause->message,
                  "no program provides it on this session's D-Bus (The name "
                  "org.freedesktop.secrets was not provided by any .service files)");

        const DomainError shown = DomainError::internal(result.error());
        EXPECT_EQ(shown.code(), "keyring.unavailable");
        EXPECT_TRUE(shown.retryable());
        EXPECT_EQ(shown.message(),
                  "the desktop keyring (Secret Service) cannot be reached: " + cause->message +
                      ". Kelvantrim keeps its secrets there: use it in a desktop session, or "
                      "start a Secret Service (such as gnome-keyring) on this session's D-Bus, "
                      "then try again");
    }
    // Other keyring failures stay internal.
    EXPECT_EQ(DomainError::internal(Error("locked", std::string(kErrorDomain), 0)
                                        .context("failed to read secret from keyring"))
                  .code(),
              "internal.unexpected");
}

TEST_F(NoSecretService, ReadFailureLeavesTheLegacyKeyAlone) {
    const std::string ref = "legacy-kept::" + uuid_v4();
    const auto description = legacy::description(ref);
    auto planted = test::run_process({"/usr/bin/keyctl", "padd", "user", description, "@s"},
                                     {.stdin_data = "legacy-kept-value"});
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    ASSERT_FALSE(get_secret(ref));
    EXPECT_EQ(test::run_process({"/usr/bin/keyctl", "search", "@s", "user", description}).exit_code,
              0);
}

class MemoryKeyring : public ::testing::Test {
  protected:
    void SetUp() override { redaction::testing::reset(); }
    void TearDown() override { redaction::testing::reset(); }
};

TEST_F(MemoryKeyring, StandsInForTheSystemKeyringAndIsRemoved) {
    {
        ScopedMemoryKeyring keyring;
        ASSERT_TRUE(set_secret("unit::ref", "unit-value"));
        EXPECT_EQ(keyring->items().at("unit::ref"), "unit-value");
        auto read = get_secret("unit::ref");
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, "unit-value");

        keyring->fail_with("keyring is locked");
        auto failed = get_secret("unit::ref");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(),
                  "failed to read secret from keyring: keyring is locked");
    }
    // The system backend is back: this bus has no Secret Service.
    EXPECT_FALSE(get_secret("unit::ref"));
}

TEST_F(MemoryKeyring, LegacyValueIsReturnedWhenTheCopyIsRefused) {
    ScopedMemoryKeyring keyring;
    keyring->plant_legacy(legacy::description("old::ref"), "legacy-only-value");
    keyring->refuse_writes("collection is read-only");
    auto read = get_secret("old::ref");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "legacy-only-value");
    EXPECT_EQ(keyring->legacy_keys().count(legacy::description("old::ref")), 1u);
    EXPECT_EQ(redaction::redact("legacy-only-value"), kMask);

    keyring->refuse_writes(std::nullopt);
    ASSERT_TRUE(get_secret("old::ref"));
    EXPECT_EQ(keyring->legacy_keys().count(legacy::description("old::ref")), 0u);
    EXPECT_EQ(keyring->items().at("old::ref"), "legacy-only-value");
}

}  // namespace
}  // namespace klv::vault::platform
