// The store against real OpenSSH: lines scanned from a loopback sshd and adopted into the store
// let a strict client connect, and only under the name the target is reached by; ssh-keygen
// reads the store as this program writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::host_identity {
namespace {
namespace fs = std::filesystem;

// A client that trusts nothing but `store` and never asks.
std::vector<std::string> strict_ssh(const test::Sshd& sshd, const fs::path& store,
                                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"/usr/bin/ssh", "-F", "/dev/null"};
    for (const auto& o : options) {
        args.push_back("-o");
        args.push_back(o);
    }
    for (const std::string& o :
         {"UserKnownHostsFile=" + store.string(), std::string("GlobalKnownHostsFile=/dev/null"),
          std::string("StrictHostKeyChecking=yes"), std::string("BatchMode=yes"),
          std::string("IdentitiesOnly=yes"), std::string("IdentityAgent=none"),
          std::string("ConnectTimeout=20"), std::string("LogLevel=ERROR")}) {
        args.push_back("-o");
        args.push_back(o);
    }
    args.insert(args.end(), {"-i", sshd.user_key().string(), "-p", std::to_string(sshd.port()),
                             sshd.destination(), "true"});
    return args;
}

// "type key" of the server's host key.
std::pair<std::string, std::string> host_key(const test::Sshd& sshd) {
    const auto text = test::read_file(sshd.dir() / "hostkey.pub");
    const auto space = text.find(' ');
    const auto end = text.find(' ', space + 1);
    return {text.substr(0, space), text.substr(space + 1, end - space - 1)};
}

TEST(KnownHostsPeer, ScannedLinesLetAStrictClientIn) {
    test::Sshd sshd;
    test::TempDir dir;
    const fs::path file = dir.path() / "known_hosts";
    test::write_file(file, "", 0600);
    KnownHostsStore store(file);
    const std::string name = known_hosts_target("127.0.0.1", sshd.port());

    const auto scan = test::run_process(
        {"/usr/bin/ssh-keyscan", "-p", std::to_string(sshd.port()), "-T", "5", "127.0.0.1"});
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    const auto lines = adoptable_lines(scan.out, name);
    ASSERT_FALSE(lines.empty()) << scan.out;
    ASSERT_TRUE(store.append_trusted(lines));

    auto ok = test::run_process(strict_ssh(sshd, file));
    EXPECT_EQ(ok.exit_code, 0) << ok.err;

    // ssh-keygen finds the lines under that name and prints the same fingerprints.
    auto found = test::run_process({"/usr/bin/ssh-keygen", "-F", name, "-f", file.string()});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_NE(found.out.find(lines.front()), std::string::npos) << found.out;
    auto listed = test::run_process({"/usr/bin/ssh-keygen", "-lf", file.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto [type, key] = host_key(sshd);
    const auto print = fingerprint(key);
    ASSERT_TRUE(print);
    EXPECT_NE(listed.out.find(" " + *print + " " + name), std::string::npos) << listed.out;

    auto dropped = store.drop_name(name);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->size(), lines.size());
    auto refused = test::run_process(strict_ssh(sshd, file));
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Host key verification failed"), std::string::npos) << refused.err;
}

TEST(KnownHostsPeer, ATargetBehindABastionIsKnownByItsRouteName) {
    test::Sshd bastion;
    test::Sshd target;
    test::TempDir dir;
    const fs::path file = dir.path() / "known_hosts";
    const std::vector<Endpoint> hops = {{"127.0.0.1", bastion.port()}};
    const std::string alias = reached_name("127.0.0.1", target.port(), std::span(hops));
    ASSERT_TRUE(alias.starts_with("klv-route-"));
    const auto [type, key] = host_key(target);

    // The hop to the bastion, written by hand: the route code builds its own chain elsewhere.
    const std::string proxy =
        "ssh -F /dev/null -o UserKnownHostsFile=" + bastion.known_hosts().string() +
        " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes"
        " -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR -i " +
        bastion.user_key().string() + " -p " + std::to_string(bastion.port()) +
        " -W 127.0.0.1:" + std::to_string(target.port()) + " " + bastion.destination();
    const std::vector<std::string> options = {"HostKeyAlias=" + alias, "ProxyCommand=" + proxy};

    test::write_file(file, alias + " " + type + " " + key + "\n", 0600);
    auto through = test::run_process(strict_ssh(target, file, options));
    EXPECT_EQ(through.exit_code, 0) << through.err;

    // The address's own name does not vouch for the machine behind the bastion.
    test::write_file(
        file, known_hosts_target("127.0.0.1", target.port()) + " " + type + " " + key + "\n", 0600);
    auto refused = test::run_process(strict_ssh(target, file, options));
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Host key verification failed"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace klv::host_identity
