#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace klv {
namespace {

struct UuidCase {
    const char* input;
    const char* canonical;  // nullptr: refused
};

TEST(Uuid, CanonicalFormOfEachTextForm) {
    const UuidCase cases[] = {
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"3f2b6c1e8d4a4b7e9c1d0a5e6f7b8c9d", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"{3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d}", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"{3f2b6c1e8d4a4b7e9c1d0a5e6f7b8c9d}", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"urn:uuid:3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"URN:UUID:3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D", "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"},
        {"", nullptr},
        {" 3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", nullptr},
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d\n", nullptr},
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9g", nullptr},
        {"3f2b6c1e8-d4a-4b7e-9c1d-0a5e6f7b8c9d", nullptr},
        {"{3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d", nullptr},
        {"urn:uuid:3f2b6c1e8d4a4b7e9c1d0a5e6f7b8c9d", nullptr},
        {"urn:uuid:{3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d}", nullptr},
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9", nullptr},
        {"3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = uuid::canonical(c.input);
        if (c.canonical) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.canonical);
        } else {
            EXPECT_FALSE(got);
        }
    }
    EXPECT_TRUE(uuid::is_canonical("3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d"));
    EXPECT_FALSE(uuid::is_canonical("3F2B6C1E-8D4A-4B7E-9C1D-0A5E6F7B8C9D"));
}

}  // namespace
}  // namespace klv
