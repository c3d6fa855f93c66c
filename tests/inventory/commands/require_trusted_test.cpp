// The launcher's host-key check on built profiles: which machine of a route it names first, and
// under which name each one must be trusted.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "inventory/commands/host_identity_check.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "support/temp_dir.hpp"

namespace klv::commands::host_identity {
namespace {
namespace fs = std::filesystem;
namespace hi = klv::host_identity;

const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII+Qtyqkvwet9LSh3drBr3wipbd9Xt3C3zurvDou+0fn";

models::Server machine(std::string name, std::string host, std::uint16_t port) {
    models::Server s;
    s.name = std::move(name);
    s.host = std::move(host);
    s.port = port;
    return s;
}

std::string bastion_text(const std::string& name, int hop) {
    return fmt::format(fmt::runtime(kUntrustedBastionFormat), name, hop);
}

class RequireTrusted : public ::testing::Test {
  protected:
    void SetUp() override {
        hi::testing::forget_path();
        ASSERT_TRUE(hi::init(file()));
    }
    void TearDown() override { hi::testing::forget_path(); }
    fs::path file() const { return dir.path() / "known_hosts"; }

    test::TempDir dir;
};

TEST_F(RequireTrusted, NamesTheFirstMachineWithoutATrustedKey) {
    models::Server server = machine("inner", "10.0.0.5", 22);
    server.route = {{machine("b-one", "bastion.example", 22)}, {machine("b-two", "fd00::7", 2222)}};
    const std::vector<hi::Endpoint> first = {{"bastion.example", 22}};
    const std::vector<hi::Endpoint> both = {{"bastion.example", 22}, {"fd00::7", 2222}};
    const std::string hop1 = "bastion.example " + kKey;
    const std::string hop2 = hi::route_name(first, "fd00::7", 2222) + " " + kKey;
    const std::string hop2_plain = "[fd00::7]:2222 " + kKey;
    const std::string target = hi::route_name(both, "10.0.0.5", 22) + " " + kKey;
    const std::string target_plain = "10.0.0.5 " + kKey;
    const std::string ok = "<ok>";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing trusted: the first hop", {target}, bastion_text("b-one", 1)},
        {"second hop", {hop1, target}, bastion_text("b-two", 2)},
        {"a hop behind a bastion is not trusted by its own address",
         {hop1, hop2_plain, target},
         bastion_text("b-two", 2)},
        {"the server after its hops", {hop1, hop2}, std::string(kUntrustedServerMessage)},
        {"nor is the server trusted by its own address",
         {hop1, hop2, target_plain},
         std::string(kUntrustedServerMessage)},
        {"all trusted", {hop1, hop2, target}, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const auto& l : c.lines)
            text += l + "\n";
        test::write_file(file(), text, 0600);
        auto r = require_trusted_host_identity(server);
        if (c.expected == ok) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "validation.invalid_value");
        EXPECT_EQ(r.error().to_json()["context"]["field"], "host_identity");
        EXPECT_EQ(r.error().message(), c.expected);
    }
}

TEST_F(RequireTrusted, ALegacyHopIsNamedByItsHostAndADirectServerByItsAddress) {
    // The loader names a legacy jump host after its host.
    models::Server server = machine("inner", "10.0.0.5", 2222);
    server.route = {{machine("jump.example", "jump.example", 22)}};
    test::write_file(file(), "", 0600);
    EXPECT_EQ(require_trusted_host_identity(server).error().message(),
              bastion_text("jump.example", 1));
    EXPECT_EQ(bastion_text("jump.example", 1),
              "SSH host identity is not trusted for bastion 'jump.example' (hop 1 of the route). "
              "Select this server on the Servers screen and verify that hop's fingerprint under "
              "Host keys.");

    const models::Server direct = machine("web", "10.0.0.5", 2222);
    test::write_file(file(), "[10.0.0.5]:2222 " + kKey + "\n", 0600);
    EXPECT_TRUE(require_trusted_host_identity(direct));
    EXPECT_EQ(kUntrustedServerMessage,
              "SSH host identity is not trusted. Verify fingerprint under Host keys on the Servers "
              "screen before connecting.");
}

TEST_F(RequireTrusted, AnUnreadableStoreIsInternal) {
    fs::remove(file());
    fs::create_directory(file());
    auto r = require_trusted_host_identity(machine("web", "10.0.0.5", 22));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "internal.unexpected");
    hi::testing::forget_path();
    EXPECT_EQ(require_trusted_host_identity(machine("web", "10.0.0.5", 22)).error().code(),
              "internal.unexpected");
}

}  // namespace
}  // namespace klv::commands::host_identity
