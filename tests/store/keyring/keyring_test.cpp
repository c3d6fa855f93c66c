// The keyring operations against a real Secret Service (gnome-keyring on a private bus) and the
// real kernel key retention service (each test in its own anonymous session keyring).

#include "store/keyring/keyring.hpp"

#include <keyutils.h>

#include <gtest/gtest.h>

#include "base/app_info.hpp"
#include "base/random.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::vault::platform {
namespace {

using test::SecretServiceEnvironment;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(test::SecretServicePeer::Mode::Keyring));

const std::string kService(app_info::kLegacyAppId);
const std::string kMask(redaction::kMask);

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        // A session keyring of this test's own, inherited by the keyctl children below.
        ASSERT_GE(keyctl_join_session_keyring(nullptr), 0) << "no kernel keyring";
    }
    void TearDown() override { redaction::testing::reset(); }

    static std::string unique(const std::string& stem) { return stem + "::" + uuid_v4(); }

    static test::SecretServicePeer& peer() { return SecretServiceEnvironment::peer(); }

    // The stored value as another program sees it, or nothing.
    static std::optional<std::string> lookup_outside(const std::string& reference) {
        auto r = peer().secret_tool(
            {"lookup", "service", kService, "username", reference, "target", "default"});
        if (r.exit_code != 0) return std::nullopt;
        return r.out;
    }

    // secret-tool prints the attributes on standard error.
    static std::string search_outside(const std::string& reference) {
        auto r =
            peer().secret_tool({"search", "--all", "service", kService, "username", reference});
        return r.out + r.err;
    }

    static void plant_kernel_key(const std::string& reference, const std::string& value) {
        auto r = test::run_process(
            {"/usr/bin/keyctl", "padd", "user", legacy::description(reference), "@s"},
            {.stdin_data = value});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    static bool kernel_key_exists(const std::string& reference) {
        auto r = test::run_process(
            {"/usr/bin/keyctl", "search", "@s", "user", legacy::description(reference)});
        return r.exit_code == 0;
    }
};

TEST_F(Keyring, WriteReadDeleteRoundTripSeenFromOutside) {
    const auto ref = unique("server::password");
    ASSERT_TRUE(set_secret(ref, "correct horse battery"));
    EXPECT_EQ(lookup_outside(ref), "correct horse battery");

    // Exactly the four attributes, and the label naming reference, service and target.
    const auto listing = search_outside(ref);
    EXPECT_NE(listing.find("label = " + ref + "@" + kService + ":default (keyring "),
              std::string::npos)
        << listing;
    int attributes = 0;
    for (std::size_t p = listing.find("attribute."); p != std::string::npos;
         p = listing.find("attribute.", p + 1))
        ++attributes;
    EXPECT_EQ(attributes, 4) << listing;
    for (const std::string& line : std::vector<std::string>{
             "attribute.service = " + kService, "attribute.username = " + ref,
             "attribute.target = default", "attribute.application = rust-keyring"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;

    auto read = get_secret(ref);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "correct horse battery");

    ASSERT_TRUE(delete_secret(ref));
    EXPECT_EQ(lookup_outside(ref), std::nullopt);
    read = get_secret(ref);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, std::nullopt);
}

TEST_F(Keyring, AbsentReferenceReadsAsNothingAndDeletesCleanly) {
    const auto ref = unique("never::stored");
    auto read = get_secret(ref);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_TRUE(delete_secret(ref));
}

TEST_F(Keyring, EmptyValueIsRefusedAndStoredValueKept) {
    const auto ref = unique("token");
    ASSERT_TRUE(set_secret(ref, "kept-value"));
    auto refused = set_secret(ref, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "credential must not be empty");
    EXPECT_EQ(refused.error().chain().size(), 1u);
    EXPECT_EQ(lookup_outside(ref), "kept-value");
    ASSERT_TRUE(delete_secret(ref));
}

TEST_F(Keyring, OverwriteReplacesTheItemMadeByAnotherTool) {
    const auto ref = unique("shared");
    auto stored = peer().secret_tool({"store", "--label=made elsewhere", "service", kService,
                                      "username", ref, "target", "default"},
                                     "first");
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    auto read = get_secret(ref);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "first");

    ASSERT_TRUE(set_secret(ref, "second"));
    EXPECT_EQ(lookup_outside(ref), "second");
    const auto listing = search_outside(ref);
    EXPECT_EQ(listing.find("label ="), listing.rfind("label =")) << "a second item:\n" << listing;
    ASSERT_TRUE(delete_secret(ref));
}

TEST_F(Keyring, LegacyKernelValueMovesIntoTheSecretService) {
    const auto ref = unique("legacy::password");
    plant_kernel_key(ref, "old-release-secret");
    ASSERT_TRUE(kernel_key_exists(ref));

    auto read = get_secret(ref);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "old-release-secret");
    EXPECT_EQ(lookup_outside(ref), "old-release-secret");
    EXPECT_FALSE(kernel_key_exists(ref));
    EXPECT_EQ(redaction::redact("pw old-release-secret"), "pw " + kMask);

    // The second read finds it in the Secret Service.
    read = get_secret(ref);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "old-release-secret");
    ASSERT_TRUE(delete_secret(ref));
}

// Many references read together give what get_secret gives each, in their order: a value of
// ours, one another tool stored, none, and a legacy kernel value (moved over); a locked
// collection fails the whole read.
TEST_F(Keyring, ManyReferencesReadTogetherAsEachAlone) {
    const std::vector<std::string> refs = {unique("many::ours"), unique("many::theirs"),
                                           unique("many::absent"), unique("many::legacy")};
    ASSERT_TRUE(set_secret(refs[0], "many-ours-value"));
    ASSERT_EQ(peer()
                  .secret_tool({"store", "--label=made elsewhere", "service", kService, "username",
                                refs[1], "target", "default"},
                               "many-theirs-value")
                  .exit_code,
              0);
    plant_kernel_key(refs[3], "many-legacy-value");
    redaction::testing::reset();

    auto read = get_secrets(refs);
    ASSERT_TRUE(read) << read.error().display();
    const std::vector<std::optional<std::string>> expected = {
        "many-ours-value", "many-theirs-value", std::nullopt, "many-legacy-value"};
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(redaction::redact("many-theirs-value many-legacy-value"), kMask + " " + kMask);
    EXPECT_FALSE(kernel_key_exists(refs[3]));
    EXPECT_EQ(lookup_outside(refs[3]), "many-legacy-value");
    EXPECT_TRUE(get_secrets({}).value().empty());

    peer().lock_login_collection();
    auto locked = get_secrets(refs);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "failed to read secrets from keyring");
}

TEST_F(Keyring, SecretServiceValueWinsOverLegacyKey) {
    const auto ref = unique("both");
    plant_kernel_key(ref, "legacy-value");
    ASSERT_TRUE(set_secret(ref, "current-value"));
    auto read = get_secret(ref);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "current-value");
    EXPECT_TRUE(kernel_key_exists(ref)) << "only a fallback read touches the kernel key";

    // Deleting removes both.
    ASSERT_TRUE(delete_secret(ref));
    EXPECT_FALSE(kernel_key_exists(ref));
    EXPECT_EQ(lookup_outside(ref), std::nullopt);
}

TEST_F(Keyring, RedactionFollowsTheValues) {
    struct Case {
        const char* name;
        bool second_reference;  // the value is also stored under a second reference
        bool pinned;            // the value is also registered without a reference
        bool masked_after_delete;
    } cases[] = {
        {"only holder", false, false, false},
        {"held by another reference", true, false, true},
        {"registered without reference", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redaction::testing::reset();
        const auto ref = unique("redact");
        const auto other = unique("redact-other");
        const std::string value = "value-" + uuid_v4();
        ASSERT_TRUE(set_secret(ref, value));
        if (c.second_reference) {
            ASSERT_TRUE(set_secret(other, value));
        }
        if (c.pinned) redaction::register_secret(value);
        EXPECT_EQ(redaction::redact("x " + value), "x " + kMask);
        ASSERT_TRUE(delete_secret(ref));
        EXPECT_EQ(redaction::redact("x " + value),
                  c.masked_after_delete ? "x " + kMask : "x " + value);
        if (c.second_reference) {
            ASSERT_TRUE(delete_secret(other));
        }
    }
}

TEST_F(Keyring, OverwrittenValueStaysMasked) {
    const auto ref = unique("rotated");
    ASSERT_TRUE(set_secret(ref, "old-rotated-value"));
    ASSERT_TRUE(set_secret(ref, "new-rotated-value"));
    EXPECT_EQ(redaction::redact("old-rotated-value new-rotated-value"), kMask + " " + kMask);
    ASSERT_TRUE(delete_secret(ref));
    // The delete forgets only what the reference held at the time.
    EXPECT_EQ(redaction::redact("old-rotated-value new-rotated-value"),
              kMask + " new-rotated-value");
}

TEST_F(Keyring, ValueReadFromOutsideIsRegistered) {
    const auto ref = unique("outside");
    ASSERT_EQ(peer()
                  .secret_tool({"store", "--label=x", "service", kService, "username", ref,
                                "target", "default"},
                               "planted-by-tool")
                  .exit_code,
              0);
    EXPECT_EQ(redaction::redact("planted-by-tool"), "planted-by-tool");
    ASSERT_TRUE(get_secret(ref));
    EXPECT_EQ(redaction::redact("planted-by-tool"), kMask);
    ASSERT_TRUE(delete_secret(ref));
}

TEST_F(Keyring, EntryOpensWithoutContactAndReads) {
    const auto ref = unique("probe");
    auto opened = entry(ref);
    ASSERT_TRUE(opened) << opened.error().display();
    auto value = (*opened)->get();
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().no_entry());

    auto refused = entry("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to open keyring entry");
    EXPECT_EQ(refused.error().chain().size(), 2u);
}

TEST_F(Keyring, LockedCollectionFailsAndLosesNothing) {
    const auto ref = unique("locked");
    ASSERT_TRUE(set_secret(ref, "survives-the-lock"));
    plant_kernel_key(ref + "-legacy", "legacy-survives");
    peer().lock_login_collection();

    auto read = get_secret(ref);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "failed to read secret from keyring");
    EXPECT_GE(read.error().chain().size(), 2u) << read.error().display();

    // A legacy value is still returned when the locked keyring refuses the copy, and its kernel
    // key stays for a later attempt.
    auto legacy_read = get_secret(ref + "-legacy");
    ASSERT_TRUE(legacy_read) << legacy_read.error().display();
    EXPECT_EQ(*legacy_read, "legacy-survives");
    EXPECT_TRUE(kernel_key_exists(ref + "-legacy"));

    auto write = set_secret(ref, "replacement");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "failed to write secret to keyring");

    auto removed = delete_secret(ref);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "failed to delete secret from keyring");
    // Nothing was unregistered by the failed delete.
    EXPECT_EQ(redaction::redact("survives-the-lock"), kMask);
    // The item is still in the keyring file (a locked collection still lists its items).
    EXPECT_NE(search_outside(ref).find("attribute.username = " + ref), std::string::npos);
}

}  // namespace
}  // namespace klv::vault::platform
