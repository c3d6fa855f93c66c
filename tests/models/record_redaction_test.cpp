#include "models/record_redaction.hpp"

#include <gtest/gtest.h>

#include "store/redaction/redaction.hpp"

namespace klv::redaction {
namespace {

class RecordRedaction : public ::testing::Test {
  protected:
    void SetUp() override { testing::reset(); }
    void TearDown() override { testing::reset(); }
};

TEST_F(RecordRedaction, TextsAreMaskedAndNumbersKept) {
    register_secret("hunter2-secret");
    const std::string m(kMask);
    auto out = redact_command_output({"pw=hunter2-secret", "error hunter2-secret!", 3, false});
    EXPECT_EQ(out.stdout_text, "pw=" + m);
    EXPECT_EQ(out.stderr_text, "error " + m + "!");
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(out.success);

    auto step = redact_step_result({"use hunter2-secret", "echo hunter2-secret", "hunter2-secret",
                                    "x", -1, "hunter2-secret", 4});
    EXPECT_EQ(step.name, "use " + m);
    EXPECT_EQ(step.command, "echo " + m);
    EXPECT_EQ(step.stdout_text, m);
    EXPECT_EQ(step.stderr_text, "x");
    EXPECT_EQ(step.status, m);
    EXPECT_EQ(step.exit_code, -1);
    EXPECT_EQ(step.rollback_of, 4u);
}

}  // namespace
}  // namespace klv::redaction
