#include "tunnels/manager/stderr_tail.hpp"

#include <gtest/gtest.h>

#include "tunnels/manager/tunnel_manager.hpp"

namespace klv {
namespace {

TEST(StderrTail, ConfirmationSplitAcrossReadsAndTheLast8KiB) {
    StderrTail tail;
    tail.append("debug1: remote forward suc");
    EXPECT_FALSE(tail.forward_confirmed());
    tail.append("cess for: listen 8080\n");
    EXPECT_TRUE(tail.forward_confirmed());
    tail.append(std::string(10000, 'x'));
    EXPECT_EQ(tail.buffer().size(), StderrTail::kKeepBytes);
    EXPECT_TRUE(tail.forward_confirmed());
}

TEST(StderrTail, CleanTextDropsDebugLines) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"debug1: a\r\n  debug2: b\n", ""},
             {"debug1: x\nError: remote port forwarding failed for listen port 1\r\n  \n",
              "Error: remote port forwarding failed for listen port 1"},
             {"one\n\tdebugger is fine? no\ntwo\n", "one\ntwo"},
             {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean_tail(c.in), c.out);
    }
    StderrTail closed(true);
    EXPECT_EQ(closed.finish(), std::nullopt);
    StderrTail some;
    some.append("Permission denied (publickey).\n");
    some.close();
    EXPECT_EQ(some.finish(), "Permission denied (publickey).");
}

TEST(TunnelExitText, ExitCodeAndSignal) {
    EXPECT_EQ(tunnel_manager::exit_status_text({255, 0}), "exit status: 255");
    EXPECT_EQ(tunnel_manager::exit_status_text({-1, 9}), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace klv
