// The keyring row when the session bus has no Secret Service behind it.

#include <gtest/gtest.h>

#include "app/preflight/runtime_preflight.hpp"
#include "store/keyring/secret_service_peer.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::BusOnly));

TEST(KeyringDown, RowIsUnavailableAndTheReportStillComes) {
    const auto report = runtime_preflight::collect();
    ASSERT_EQ(report.dependencies.size(), 11u);
    const auto& row = report.dependencies.back();
    EXPECT_EQ(row.id, "keyring");
    EXPECT_EQ(row.label, "OS keyring / Secret Service");
    EXPECT_FALSE(row.required);
    EXPECT_FALSE(row.available);
    EXPECT_EQ(row.detail, "Keyring is unavailable: failed to query OS keyring backend");
}

}  // namespace
}  // namespace klv::test
