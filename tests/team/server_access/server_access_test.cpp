#include "team/server_access/server_access.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

namespace klv {
namespace {

using namespace server_access;

TEST(ServerAccessCatalog, EmbeddedTextParsesWithEveryFieldInOrder) {
    // The catalogue is parsed from the compiled-in text, so its stop can never fire.
    ASSERT_TRUE(records::read<Catalog>(kCatalogText));
    const Catalog& c = CATALOG();
    EXPECT_EQ(c.capabilities,
              (std::vector<std::string>{"terminal", "files", "tunnels", "runbooks", "commands"}));
    EXPECT_EQ(c.linux_levels, (std::vector<std::string>{"root", "sudo", "user"}));
    EXPECT_EQ(c.account_modes, (std::vector<std::string>{"created", "existing", "root"}));
    ASSERT_EQ(c.error_codes.size(), 18u);
    EXPECT_EQ(c.error_codes.front(), "sudo_unavailable");
    EXPECT_EQ(c.error_codes.back(), "vault_reset");
    EXPECT_EQ(c.max_grants_per_member, 1000u);
    EXPECT_EQ(c.lease_seconds, 600u);
    EXPECT_EQ(&CATALOG(), &c);
    EXPECT_TRUE(c.has_error_code("not_created_by_kelvantrim"));
    EXPECT_FALSE(c.has_error_code("vault"));
    EXPECT_FALSE(c.has_error_code("Timeout"));
    // The reader's own rules: a missing, repeated or mistyped field makes the document invalid.
    auto doc = nlohmann::json::parse(kCatalogText);
    doc.erase("lease_seconds");
    EXPECT_FALSE(records::read<Catalog>(doc.dump()));
    EXPECT_FALSE(records::read<Catalog>(
        R"({"capabilities":[],"capabilities":[],"linux_levels":[],"account_modes":[],"error_codes":[],"max_grants_per_member":1,"lease_seconds":1})"));
    EXPECT_FALSE(records::read<Catalog>(
        R"({"capabilities":"x","linux_levels":[],"account_modes":[],"error_codes":[],"max_grants_per_member":1,"lease_seconds":1})"));
}

TEST(ServerAccessValidators, GrantIds) {
    const std::pair<const char*, const char*> cases[] = {
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", nullptr},
        {"3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D", "grant ids are lowercase hyphenated UUIDs"},
        {"3f2b6c1e8d4a4b7e9c1d0a5e6f7b8c9d", "grant ids are lowercase hyphenated UUIDs"},
        {"{3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d}", "grant ids are lowercase hyphenated UUIDs"},
        {"urn:uuid:3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d",
         "grant ids are lowercase hyphenated UUIDs"},
        {" 3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d ", "invalid grant id"},
        {"", "invalid grant id"},
    };
    for (const auto& [id, error] : cases) {
        auto got = validate_grant_id(id);
        EXPECT_EQ(got.has_value(), error == nullptr) << id;
        if (!got && error) {
            EXPECT_EQ(got.error().message(), error) << id;
        }
    }
}

TEST(ServerAccessValidators, UserNames) {
    const std::pair<std::string, bool> cases[] = {
        {"_svc", true},
        {"a", true},
        {"deploy-2", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"2admin", false},
        {"Admin", false},
        {"-admin", false},
        {"user.name", false},
        {"", false},
        {"alice\n", false},
        {"al ice", false},
    };
    for (const auto& [name, ok] : cases) {
        auto got = validate_username(name);
        EXPECT_EQ(got.has_value(), ok) << name;
        if (!got) {
            EXPECT_EQ(got.error().message(),
                      "a Linux username is 1 to 32 characters: lowercase letters, digits, '_' and "
                      "'-', starting with a letter or '_'");
        }
    }
    EXPECT_TRUE(re2::RE2::FullMatch("abc_def", WARN_CODE()));
    EXPECT_FALSE(re2::RE2::FullMatch("abc\n", WARN_CODE()));
}

TEST(ServerAccessValidators, AccountFits) {
    struct Case {
        const char* user;
        AccountMode mode;
        std::optional<LinuxLevel> level;
        bool ok;
    };
    const Case cases[] = {
        {"root", AccountMode::root, LinuxLevel::root, true},
        {"root", AccountMode::root, std::nullopt, true},
        {"root", AccountMode::root, LinuxLevel::sudo, false},
        {"alice", AccountMode::root, std::nullopt, false},
        {"root", AccountMode::existing, LinuxLevel::user, false},
        {"alice", AccountMode::created, LinuxLevel::root, false},
        {"alice", AccountMode::existing, std::nullopt, true},
        {"alice", AccountMode::created, LinuxLevel::sudo, true},
        {"alice", AccountMode::existing, LinuxLevel::user, true},
    };
    for (const auto& c : cases) {
        auto got = check_account(c.user, c.mode, c.level);
        EXPECT_EQ(got.has_value(), c.ok) << c.user;
        if (!got) {
            EXPECT_EQ(got.error().message(),
                      "the Linux level, account mode and username do not fit together");
        }
    }
    auto bad_name = check_account("Alice", AccountMode::created, LinuxLevel::user);
    ASSERT_FALSE(bad_name);
    EXPECT_NE(bad_name.error().message().find("a Linux username"), std::string::npos);
}

TEST(ServerAccessValidators, EnumerationsReadTheirNamesOnly) {
    EXPECT_EQ(records::read<RevokeMode>(std::string_view(R"("key_only")")), RevokeMode::key_only);
    EXPECT_EQ(records::read<RevokeMode>(std::string_view(R"("delete")")), RevokeMode::delete_);
    EXPECT_EQ(records::read<LinuxLevel>(std::string_view(R"("sudo")")), LinuxLevel::sudo);
    EXPECT_FALSE(records::read<AccountMode>(std::string_view(R"("Existing")")));
    EXPECT_EQ(records::write(AccountMode::existing), R"("existing")");
}

}  // namespace
}  // namespace klv
