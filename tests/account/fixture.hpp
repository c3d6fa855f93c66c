#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "account/commercial_client.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

// The fake account service as the build's account service, an in-memory keyring and a real
// SQLite file.
class AccountFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        auto opened = database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
    }

    void sign_in(const std::string& token = "tok-abc") {
        ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, token));
    }

    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    vault::platform::ScopedMemoryKeyring keyring;
    TempDir dir;
    sqlite::Connection db;
};

}  // namespace klv::test
