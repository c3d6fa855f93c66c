// System libraries opened on first use: a library and a function found by name, and the loader's
// own message when either is missing.

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/system_library.hpp"

namespace klv {
namespace {

TEST(SystemLibrary, BindsAFunctionOrSaysWhatIsMissing) {
    auto libc = system_library::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().display();
    EXPECT_EQ(system_library::open("libc.so.6").value(), *libc) << "opened once";
    decltype(&::getpid) pid = nullptr;
    ASSERT_TRUE(system_library::bind(*libc, "getpid", pid));
    EXPECT_EQ(pid(), ::getpid());

    auto missing = system_library::open("libklv-no-such-library.so.0");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("libklv-no-such-library.so.0"), std::string::npos)
        << missing.error().display();
    const auto bound = pid;
    auto unknown = system_library::bind(*libc, "klv_no_such_function", pid);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().display().find("klv_no_such_function"), std::string::npos)
        << unknown.error().display();
    EXPECT_EQ(pid, bound) << "a failed bind leaves the table as it was";
}

}  // namespace
}  // namespace klv
