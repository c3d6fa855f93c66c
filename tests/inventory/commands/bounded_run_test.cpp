// The bounded run of the host-key and key-listing tools: a child that prints more than a pipe
// holds waits for the reader instead of failing its writes, and one that never ends is stopped.

#include <gtest/gtest.h>

#include "inventory/commands/host_scan.hpp"

namespace klv::test {
namespace {

using commands::host_identity::run_bounded;

TEST(BoundedRun, OutputLargerThanAPipeArrivesWhole) {
    // 64 KiB is what a Linux pipe holds; the child must block, not see EAGAIN.
    auto run = run_bounded({"/bin/sh", "-c", "head -c 300000 /dev/zero; echo done >&2"},
                           std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out.size(), 300000u);
    EXPECT_EQ(run->err, "done\n");
}

TEST(BoundedRun, AChildThatNeverEndsIsStopped) {
    auto run = run_bounded({"/bin/sleep", "30"}, std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "/bin/sleep did not finish within 1 seconds");
}

}  // namespace
}  // namespace klv::test
