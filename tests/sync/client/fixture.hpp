#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_account_service.hpp"
#include "sync/client/sync_client.hpp"

namespace klv::test {

inline void clear_proxy_variables() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

class SyncClientFixture : public ::testing::Test {
  protected:
    void SetUp() override { clear_proxy_variables(); }

    SyncClient client(std::string origin = {}) {
        auto c = SyncClient::make(origin.empty() ? fake.origin() : origin, "tok-123");
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Trust> trust = fake.trust();
};

}  // namespace klv::test
