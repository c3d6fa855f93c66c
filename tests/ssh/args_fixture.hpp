#pragma once
// A private known_hosts store for the argument builders, and small profile builders for the
// tables. The store lives in a folder whose name holds "%", so that every list shows the
// doubling ssh needs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inventory/host_identity/known_hosts.hpp"
#include "models/server.hpp"
#include "ssh/ssh_args.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class ArgsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        host_identity::testing::forget_path();
        store_dir_ = dir_.path() / "data%d";
        std::filesystem::create_directories(store_dir_);
        auto ok = host_identity::init(store_dir_ / "known_hosts");
        ASSERT_TRUE(ok) << ok.error().display();
        ssh_manager::testing::set_kex_algorithms(std::vector<std::string>{
            "curve25519-sha256", "diffie-hellman-group14-sha1",
            "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"});
        ssh_manager::testing::set_openssh_version(ssh_manager::Version{9, 2});
        ssh_manager::set_interactive_prompts_available(false);
    }
    void TearDown() override {
        host_identity::testing::forget_path();
        ssh_manager::testing::set_kex_algorithms(std::nullopt);
        ssh_manager::testing::set_openssh_version(std::nullopt);
        ssh_manager::testing::set_relay_executable(std::nullopt);
        ssh_manager::set_interactive_prompts_available(false);
    }

    // The store's path as ssh must read it: the "%" of the folder doubled.
    std::string known_hosts_value() const {
        return (dir_.path() / "data%%d" / "known_hosts").string();
    }

    // The strict host-key options every list begins with (without a route).
    std::vector<std::string> strict() const {
        return {"-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + known_hosts_value(),
                "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "UpdateHostKeys=no",
                "-o", "CheckHostIP=no"};
    }

    TempDir dir_;
    std::filesystem::path store_dir_;
};

inline models::Server key_server(std::string host = "web01.example", std::uint16_t port = 22,
                                 std::string user = "deploy") {
    models::Server s;
    s.id = "srv-" + host;
    s.name = host;
    s.host = std::move(host);
    s.port = port;
    s.username = std::move(user);
    s.protocols = {"ssh"};
    s.auth_type = "key";
    return s;
}

inline models::Server password_server(std::string host = "web01.example", std::uint16_t port = 22,
                                      std::string user = "deploy") {
    auto s = key_server(std::move(host), port, std::move(user));
    s.auth_type = "password";
    return s;
}

// `a` followed by `b`.
inline std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace klv::test
