// The built argument lists against real servers: plain `ssh` through no, one and two bastions
// (loopback sshd instances) with every host key checked under the name it is reached by, through
// the proxy relay and a real SOCKS5 proxy, and `scp -O` both ways. The store's folder and the
// target's key folder hold "%", so a missing doubling would make ssh look elsewhere.

#include <gtest/gtest.h>

#include <memory>

#include "inventory/host_identity/names.hpp"
#include "ssh/args_fixture.hpp"
#include "support/process.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class Peers : public test::ArgsStore {
  protected:
    // A profile that signs in to `sshd` with its user key, copied into a folder named with "%".
    models::Server profile(const test::Sshd& sshd, const std::string& name) {
        auto s = test::key_server(sshd.host(), sshd.port(), sshd.user());
        s.id = name;
        s.name = name;
        const auto folder = dir_.path() / ("keys%h-" + name);
        fs::create_directories(folder);
        fs::copy_file(sshd.user_key(), folder / "id");
        fs::permissions(folder / "id", fs::perms::owner_read | fs::perms::owner_write);
        s.private_key_path = (folder / "id").string();
        return s;
    }

    // The store's line for `sshd` as reached through `before`.
    static std::string line(const test::Sshd& sshd, const ssh_manager::Route& before) {
        auto key = test::read_file(sshd.dir() / "hostkey.pub");
        while (!key.empty() && key.back() == '\n')
            key.pop_back();
        return host_identity::reached_name(sshd.host(), sshd.port(), before) + " " + key;
    }
    void write_store(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        test::write_file(store_dir_ / "known_hosts", text, 0600);
    }

    // ssh with the base options, the key options, "-p", the destination and a command.
    test::ProcessResult run(const models::Server& server, const ssh_manager::Route& route) {
        auto args = ssh_manager::base_opts_for(server, route);
        EXPECT_TRUE(args) << args.error().display();
        if (!args) return {};
        Args argv{"/usr/bin/ssh"};
        argv.insert(argv.end(), args->begin(), args->end());
        argv.insert(argv.end(), {"-o", "BatchMode=yes"});
        EXPECT_TRUE(ssh_manager::push_key_args(server, argv));
        argv.insert(argv.end(), {"-p", std::to_string(server.port),
                                 server.username + "@" + server.host, "echo reached-$((6 * 7))"});
        test::ProcessOptions options;
        options.env["SSH_AUTH_SOCK"] = std::nullopt;
        options.timeout_seconds = 60;
        return test::run_process(argv, options);
    }
};

TEST_F(Peers, DirectThroughOneAndThroughTwoBastionsWithEveryHostKeyChecked) {
    test::Sshd target;
    test::Sshd outer;
    test::Sshd inner;
    const auto server = profile(target, "target");
    const auto b1 = models::RouteHop::saved(profile(outer, "outer"));
    const auto b2 = models::RouteHop::saved(profile(inner, "inner"));
    struct Case {
        const char* what;
        ssh_manager::Route route;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"direct", {}, {line(target, {})}},
        {"one bastion", {b1}, {line(outer, {}), line(target, {b1})}},
        {"two bastions", {b1, b2}, {line(outer, {}), line(inner, {b1}), line(target, {b1, b2})}},
    };
    for (const auto& c : cases) {
        write_store(c.lines);
        const auto ok = run(server, c.route);
        EXPECT_EQ(ok.exit_code, 0) << c.what << ": " << ok.err;
        EXPECT_EQ(ok.out, "reached-42\n") << c.what;
        // Every hop checks its key: without any one line the connection is refused.
        for (std::size_t gone = 0; gone < c.lines.size(); ++gone) {
            auto lines = c.lines;
            lines.erase(lines.begin() + static_cast<long>(gone));
            write_store(lines);
            const auto refused = run(server, c.route);
            EXPECT_EQ(refused.exit_code, 255) << c.what << " without line " << gone;
            EXPECT_NE(refused.err.find("Host key verification failed"), std::string::npos)
                << c.what << " without line " << gone << ": " << refused.err;
            EXPECT_EQ(refused.out, "") << c.what;
        }
    }
}

// A key recorded under the plain address does not vouch for the same address behind a bastion.
TEST_F(Peers, TheDirectNameDoesNotServeForTheRoutedTarget) {
    test::Sshd target;
    test::Sshd outer;
    const auto server = profile(target, "target");
    const auto b1 = models::RouteHop::saved(profile(outer, "outer"));
    write_store({line(outer, {}), line(target, {})});
    const auto refused = run(server, {b1});
    EXPECT_EQ(refused.exit_code, 255);
    EXPECT_NE(refused.err.find("Host key verification failed"), std::string::npos) << refused.err;
}

TEST_F(Peers, AProxyOnlyServerIsReachedThroughTheRelayAndSocks) {
    ssh_manager::testing::set_relay_executable(KLV_EXE);
    test::Sshd target;
    test::Sshd outer;
    const auto socks_port = test::free_port();
    auto socks = test::start_microsocks(socks_port, false);
    auto server = profile(target, "target");
    server.ssh_options.proxy =
        models::SshProxy{models::ProxyKind::socks5, "127.0.0.1", socks_port, std::nullopt};
    const auto b1 = models::RouteHop::saved(profile(outer, "outer"));

    write_store({line(target, {})});
    const auto direct = run(server, {});
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(direct.out, "reached-42\n");

    // With a route the proxy carries the first hop.
    write_store({line(outer, {}), line(target, {b1})});
    const auto routed = run(server, {b1});
    EXPECT_EQ(routed.exit_code, 0) << routed.err;
    EXPECT_EQ(routed.out, "reached-42\n");

    // The relay really is on the way: without the proxy nothing answers.
    socks.reset();
    const auto no_proxy = run(server, {});
    EXPECT_EQ(no_proxy.exit_code, 255);
}

TEST_F(Peers, ScpUploadAndDownloadWithTheBuiltOperands) {
    test::Sshd target;
    const auto server = profile(target, "target");
    write_store({line(target, {})});
    const auto work = dir_.path() / "work";
    const auto remote = dir_.path() / "remote";
    fs::create_directories(work);
    fs::create_directories(remote);
    // Without "./" scp would read this local name as the host "up".
    test::write_file(work / "up:load.txt", "payload \xc3\xa4\n");

    const auto scp = [&](const std::string& from, const std::string& to) {
        auto base = ssh_manager::base_opts_for(server, {});
        EXPECT_TRUE(base);
        Args args = *base;
        args.insert(args.end(), {"-o", "BatchMode=yes"});
        EXPECT_TRUE(ssh_manager::push_key_args(server, args));
        args.insert(args.end(), {"-O", "-P", std::to_string(server.port), from, to});
        const auto command = ssh_manager::wrap_for(server, {}, "scp", args, false);
        EXPECT_TRUE(command);
        // scp runs in the work folder, where the local operands are relative.
        Args argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.string(), command->program};
        argv.insert(argv.end(), command->args.begin(), command->args.end());
        test::ProcessOptions options;
        options.env["SSH_AUTH_SOCK"] = std::nullopt;
        return test::run_process(argv, options);
    };

    const auto remote_file = ssh_manager::scp_remote_operand(server, (remote / "f-1.txt").string());
    ASSERT_TRUE(remote_file) << remote_file.error();
    const auto up = scp(ssh_manager::scp_local_operand("up:load.txt"), *remote_file);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(test::read_file(remote / "f-1.txt"), "payload \xc3\xa4\n");

    test::write_file(remote / "f-1.txt", "changed on the server\n");
    const auto down = scp(*remote_file, ssh_manager::scp_local_operand("down:load.txt"));
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(test::read_file(work / "down:load.txt"), "changed on the server\n");
}

}  // namespace
}  // namespace klv
