// The host's candidates from this computer's real interfaces, in a network namespace of its own
// (only lo up, addresses of the tests' range added here).

#include <gtest/gtest.h>

#include "remote_desktop/connect/channel/transport.hpp"
#include "support/process.hpp"

namespace klv::remote_connect::transport {
namespace {

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(ConnectHostCandidates, OfferedInOrderWithoutRepeatsOrLoopback) {
    EXPECT_TRUE(host_candidates(4000).empty());  // lo alone offers nothing
    ip({"addr", "add", "192.168.77.20/32", "dev", "lo"});
    ip({"addr", "add", "10.213.77.5/32", "dev", "lo"});
    ip({"addr", "add", "10.213.77.3/32", "dev", "lo"});
    ip({"addr", "add", "8.8.4.4/32", "dev", "lo"});
    ip({"addr", "add", "169.254.9.9/32", "dev", "lo"});
    // The same address on a second interface is offered once.
    ip({"link", "add", "klvcand0", "type", "veth", "peer", "name", "klvcand1"});
    ip({"addr", "add", "10.213.77.5/32", "dev", "klvcand0"});
    ip({"addr", "add", "172.20.0.1/32", "dev", "klvcand0"});
    EXPECT_EQ(host_candidates(40123),
              (std::vector<std::string>{"10.213.77.3:40123", "10.213.77.5:40123",
                                        "172.20.0.1:40123", "192.168.77.20:40123"}));
}

}  // namespace
}  // namespace klv::remote_connect::transport
