// The signed presence document as this device judges it, after its signature was checked: which
// documents are for this device and organisation and still valid, how strictly they are read,
// and which single entries still count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "team/presence/document.hpp"

namespace klv::test {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kOrg = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kDevice = "dev-a";
constexpr const char* kRef = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
constexpr std::int64_t kNow = 1798480800;  // 2026-12-28T18:00:00Z

Clock::time_point now() {
    return Clock::time_point(std::chrono::seconds(kNow)) + std::chrono::milliseconds(400);
}

std::string entry(const std::string& kind = "terminal", const std::string& ref = kRef,
                  const std::string& expires = "2026-12-28T18:02:00Z") {
    return fmt::format(R"({{"user_id":"u-w","email":"w@example.test","server_ref":"{}",)"
                       R"("kind":"{}","started_at":"2026-12-28T17:00:00Z","expires_at":"{}"}})",
                       ref, kind, expires);
}

std::string document(const std::string& version = "1", const std::string& org = kOrg,
                     const std::string& device = kDevice, const std::string& issued = "1798480790",
                     const std::string& expires = "1798480890",
                     const std::string& sessions = "[" + entry() + "]") {
    return fmt::format(
        R"({{"version":{},"org_id":"{}","device_id":"{}","issued_at":{},"expires_at":{},"sessions":{}}})",
        version, org, device, issued, expires, sessions);
}

TEST(PresenceDocument, JudgedForThisDeviceAndOrganisation) {
    const std::string now_s = std::to_string(kNow);
    struct Case {
        const char* what;
        std::string payload;
        std::string error;  // empty: accepted; "*": the reader refuses it
        std::size_t entries = 1;
    };
    const Case cases[] = {
        {"a good document", document(), ""},
        {"version 2", document("2"), std::string(presence::kOtherDocument)},
        {"another organisation", document("1", "11111111-2222-4333-8444-555555555555"),
         std::string(presence::kOtherDocument)},
        {"another device", document("1", kOrg, "dev-b"), std::string(presence::kOtherDocument)},
        {"expiring now", document("1", kOrg, kDevice, "1798480790", now_s),
         std::string(presence::kExpired)},
        {"expiring a second later",
         document("1", kOrg, kDevice, "1798480790", std::to_string(kNow + 1)), ""},
        {"issued 300 s ahead",
         document("1", kOrg, kDevice, std::to_string(kNow + 300), std::to_string(kNow + 400)), ""},
        {"issued 301 s ahead",
         document("1", kOrg, kDevice, std::to_string(kNow + 301), std::to_string(kNow + 400)),
         std::string(presence::kExpired)},
        {"expiring before it was issued",
         document("1", kOrg, kDevice, std::to_string(kNow + 60), std::to_string(kNow + 30)),
         std::string(presence::kExpired)},
        {"issued and expiring at one time",
         document("1", kOrg, kDevice, std::to_string(kNow + 60), std::to_string(kNow + 60)), ""},
        {"an expiry as a string", document("1", kOrg, kDevice, "1798480790", "\"1798480890\""),
         "*"},
        {"an expiry with a fraction", document("1", kOrg, kDevice, "1798480790", "1798480890.5"),
         "*"},
        {"a version as a string", document("\"1\""), "*"},
        {"no sessions",
         fmt::format(
             R"({{"version":1,"org_id":"{}","device_id":"{}","issued_at":1,"expires_at":{}}})",
             kOrg, kDevice, kNow + 60),
         "*"},
        {"empty sessions", document("1", kOrg, kDevice, "1798480790", "1798480890", "[]"), "", 0},
        {"a key given twice", R"({"version":1,)" + document().substr(1), "*"},
        {"other keys", R"({"extra":[1,2],)" + document().substr(1), ""},
        {"the array form",
         fmt::format(R"([1,"{}","{}",1798480790,1798480890,[["u","e","{}","files","s","{}"]]])",
                     kOrg, kDevice, kRef, "2026-12-28T18:02:00Z"),
         ""},
        {"trailing text", document() + " x", "*"},
        {"trailing white space", document() + " \n\t", ""},
        {"an expiry past the clock's range",
         document("1", kOrg, kDevice, "1798480790", "9223372036854775807"),
         std::string(presence::kNoExpiry)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = presence::parse(c.payload, kDevice, kOrg, now());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->entries.size(), c.entries);
        } else {
            ASSERT_FALSE(got);
            if (c.error != "*") {
                EXPECT_EQ(got.error().display(), c.error);
            }
        }
    }
    auto good = presence::parse(document(), kDevice, kOrg, now());
    ASSERT_TRUE(good);
    EXPECT_EQ(good->expires_at, Clock::time_point(std::chrono::seconds(1798480890)));
    EXPECT_EQ(good->entries[0].email, "w@example.test");
}

TEST(PresenceDocument, StaleEntriesDropOneByOne) {
    const std::string braces = std::string("{") + kRef + "}";
    const std::string plain = "6f1d2b9a8c3e4f5a9b7d1e2c3d4f5a6b";
    struct Case {
        std::string entry;
        bool kept;
    };
    const Case cases[] = {
        {entry(), true},
        {entry("files"), true},
        {entry("Terminal"), false},
        {entry("ssh"), false},
        {entry("terminal", "web-1"), false},
        {entry("terminal", plain), true},
        {entry("terminal", "6F1D2B9A-8C3E-4F5A-9B7D-1E2C3D4F5A6B"), true},
        {entry("terminal", braces), true},
        {entry("terminal", std::string("urn:uuid:") + kRef), true},
        {entry("terminal", kRef, "2026-12-28T18:02:00"), false},
        {entry("terminal", kRef, "2026-12-28T20:02:00+02:00"), true},
        {entry("terminal", kRef, "2026-12-28T18:00:00.400Z"), false},
        {entry("terminal", kRef, "2026-12-28T18:00:00.401Z"), true},
        {entry("terminal", kRef, "2026-12-28T17:59:59Z"), false},
        // Past the clock's range: read as no time at all, never as an instant that overflows.
        {entry("terminal", kRef, "2262-04-11T23:47:15Z"), true},
        {entry("terminal", kRef, "2262-04-11T23:47:16Z"), false},
        {entry("terminal", kRef, "4052-01-01T00:02:00Z"), false},
        {entry("terminal", kRef, "9999-12-31T23:59:59Z"), false},
    };
    std::string sessions = "[";
    std::size_t expected = 0;
    for (const auto& c : cases) {
        if (sessions.size() > 1) sessions += ",";
        sessions += c.entry;
        expected += c.kept ? 1 : 0;
    }
    sessions += "]";
    auto got = presence::parse(document("1", kOrg, kDevice, "1798480790", "1798480890", sessions),
                               kDevice, kOrg, now());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->entries.size(), expected);
    for (const auto& c : cases) {
        auto one = presence::parse(
            document("1", kOrg, kDevice, "1798480790", "1798480890", "[" + c.entry + "]"), kDevice,
            kOrg, now());
        ASSERT_TRUE(one);
        EXPECT_EQ(one->entries.size(), c.kept ? 1u : 0u) << c.entry;
    }
}

}  // namespace
}  // namespace klv::test
