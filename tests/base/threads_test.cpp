#include "base/threads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

namespace klv::threads {
namespace {

TEST(Threads, MainThreadIsMain) {
    EXPECT_TRUE(is_main_thread());
    EXPECT_EQ(current_name(), "main");
}

TEST(Threads, LongNamesAreKeptWhole) {
    std::optional<std::string> seen;
    char kernel[32] = {};
    auto t = spawn("recording-retention", [&] {
        seen = current_name();
        ::pthread_getname_np(::pthread_self(), kernel, sizeof kernel);
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(seen, "recording-retention");
    EXPECT_STREQ(kernel, "recording-reten");  // what the kernel keeps: 15 bytes
}

TEST(Threads, UnnamedThreadHasNoName) {
    std::optional<std::string> seen = "x";
    bool main = true;
    std::thread t([&] {
        seen = current_name();
        main = is_main_thread();
    });
    t.join();
    EXPECT_FALSE(seen.has_value());
    EXPECT_FALSE(main);
}

}  // namespace
}  // namespace klv::threads
