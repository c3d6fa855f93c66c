// The connection-target check and the names under which host keys are kept, case by case.
#include <gtest/gtest.h>

#include <vector>

#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/target.hpp"

namespace klv::host_identity {
namespace {

TEST(HostIdentityNames, ValidateTarget) {
    const std::string ok = "<ok>";
    const std::string host(kInvalidHostMessage);
    const std::string port(kInvalidPortMessage);
    const std::string user(kInvalidUserMessage);
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* user;  // the two-argument form when null
        std::string expected;
    };
    const Case cases[] = {
        {"", 22, nullptr, host},
        {" a", 22, nullptr, host},
        {"a ", 22, nullptr, host},
        {"-a", 22, nullptr, host},
        {"a b", 22, nullptr, host},
        {"a/b", 22, nullptr, host},
        {"a\tb", 22, nullptr, host},
        {"fe80::1%eth0", 22, nullptr, ok},
        {"::1", 22, nullptr, ok},
        {"Web-01.example_x", 65535, nullptr, ok},
        {"a", 0, nullptr, port},
        {"-a", 0, nullptr, host},  // the host is checked first
        {"a", 22, "ops", ok},
        {"a", 22, "", user},
        {"a", 22, "-oProxyCommand=x", user},
        {"a", 22, "o ps", user},
        {"a", 0, "-u", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port) + " " +
                     (c.user ? c.user : "(no user)"));
        const auto r =
            c.user ? validate_target(c.host, c.port, c.user) : validate_target(c.host, c.port);
        EXPECT_EQ(r.value_or(ok), c.expected);
    }
}

TEST(HostIdentityNames, KnownHostsAndRouteTargets) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* known_hosts;
        const char* route;
    };
    const Case cases[] = {
        {"10.0.0.5", 22, "10.0.0.5", "10.0.0.5:22"},
        {"10.0.0.5", 2222, "[10.0.0.5]:2222", "10.0.0.5:2222"},
        {"::1", 2222, "[::1]:2222", "[::1]:2222"},
        {"fd00::7", 22, "fd00::7", "[fd00::7]:22"},
        {"Web01.Example", 22, "Web01.Example", "web01.example:22"},
        {"Web01.Example", 8022, "[Web01.Example]:8022", "web01.example:8022"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(known_hosts_target(c.host, c.port), c.known_hosts);
        EXPECT_EQ(route_target(c.host, c.port), c.route);
        const auto parsed = parse_route_target(c.route);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(route_target(parsed->first, parsed->second), c.route);
    }
    for (const char* bad : {"", "host", ":22", "host:0", "host:65536", "a:b:22", "[::1]", "h:2x"})
        EXPECT_FALSE(parse_route_target(bad)) << bad;
}

TEST(HostIdentityNames, RouteNamesHashTheWholeWay) {
    const std::vector<Endpoint> none;
    const std::vector<Endpoint> one = {{"bastion.example", 22}};
    const std::vector<Endpoint> one_upper = {{"Bastion.EXAMPLE", 22}};
    const std::vector<Endpoint> two = {{"bastion.example", 22}, {"fd00::7", 2222}};
    const std::vector<Endpoint> other = {{"bastion2.example", 22}};
    struct Case {
        const char* name;
        const std::vector<Endpoint>& hops;
        const char* expected;
    };
    const Case cases[] = {
        // SHA-256 of "bastion.example:22>10.0.0.5:22"
        {"one bastion", one, "klv-route-627c0d05878e757649bc26a00fcccf55"},
        {"the route target lower-cases", one_upper, "klv-route-627c0d05878e757649bc26a00fcccf55"},
        // SHA-256 of "bastion.example:22>[fd00::7]:2222>10.0.0.5:22"
        {"two bastions", two, "klv-route-919c219fcaf245c33e6de1d6bd389a8c"},
        {"no hop is the plain known_hosts name", none, "10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reached_name("10.0.0.5", 22, std::span<const Endpoint>(c.hops)), c.expected);
    }
    // The same private address behind another bastion is another machine.
    EXPECT_NE(route_name(other, "10.0.0.5", 22), route_name(one, "10.0.0.5", 22));
    EXPECT_NE(route_name(one, "10.0.0.5", 2222), route_name(one, "10.0.0.5", 22));
    EXPECT_EQ(reached_name("10.0.0.5", 2222, std::span<const Endpoint>(none)), "[10.0.0.5]:2222");
}

TEST(HostIdentityNames, FingerprintsAndKeyBlobs) {
    // A real ed25519 public key and the fingerprint ssh-keygen -lf prints for it.
    const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAII+Qtyqkvwet9LSh3drBr3wipbd9Xt3C3zurvDou+0fn";
    EXPECT_EQ(blob_key_type(*decode_base64(key)), "ssh-ed25519");
    EXPECT_EQ(fingerprint(key), "SHA256:LPaxirACKBe9HHj6xp8r9WbkkxtCc04SjsZK1XApxpc");
    for (const char* bad : {"", "AAAA=AAA", "AAA", "AA$A", "AAAAC3Nz===="})
        EXPECT_FALSE(fingerprint(bad)) << bad;
    EXPECT_EQ(decode_base64("aGk="), "hi");
    EXPECT_EQ(decode_base64("aGk/"), std::string("hi?"));
}

}  // namespace
}  // namespace klv::host_identity
