#include "base/threads.hpp"

#include <pthread.h>
#include <signal.h>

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

// Every spawned thread can run a signal handler after its stack is gone; the stack it had before
// (none, or a smaller one) comes back when the AltSignalStack ends.
TEST(Threads, SpawnedThreadsHaveAnAlternateSignalStack) {
    stack_t inside{};
    auto t = spawn("signal-stack", [&] { ::sigaltstack(nullptr, &inside); });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(inside.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(inside.ss_size, AltSignalStack::kBytes);

    std::thread plain([] {
        char small[16384];
        stack_t mine{};
        mine.ss_sp = small;
        mine.ss_size = sizeof small;
        ASSERT_EQ(::sigaltstack(&mine, nullptr), 0);
        for (int round = 0; round < 2; ++round) {
            {
                AltSignalStack bigger;
                stack_t now{};
                ::sigaltstack(nullptr, &now);
                EXPECT_NE(now.ss_sp, static_cast<void*>(small));
                EXPECT_GE(now.ss_size, AltSignalStack::kBytes);
            }
            stack_t after{};
            ::sigaltstack(nullptr, &after);
            EXPECT_EQ(after.ss_sp, static_cast<void*>(small));
            EXPECT_EQ(after.ss_size, sizeof small);
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        { AltSignalStack only; }
        stack_t none{};
        ::sigaltstack(nullptr, &none);
        EXPECT_NE(none.ss_flags & SS_DISABLE, 0);
    });
    plain.join();
}

}  // namespace
}  // namespace klv::threads
