// The per-server control masters against a real loopback sshd and the real ssh: one master for
// callers at once, reuse after a passing check, a new master for every change of how the server
// is reached (the old one told to exit), a vanished or killed master replaced, the runs and file
// routes over a master, and the tear-downs (a deleted server, the exit).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "files/access/listing.hpp"
#include "files/access/transport_fixture.hpp"
#include "support/process.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Sshd;

std::string read_cmdline(const fs::path& proc) {
    try {
        return test::read_file(proc / "cmdline");
    } catch (...) {
        return {};
    }
}

// The ssh processes serving as the master at `socket`: the one started with ControlMaster=yes
// and the one it went to the background as (which names the socket in its title).
std::set<int> master_pids(const fs::path& socket) {
    std::set<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_cmdline(entry.path());
        if (cmdline.find(socket.string()) == std::string::npos) continue;
        if (cmdline.find("[mux]") == std::string::npos &&
            cmdline.find("ControlMaster=yes") == std::string::npos)
            continue;
        pids.insert(std::stoi(name));
    }
    return pids;
}

bool all_gone(const std::set<int>& pids) {
    for (int pid : pids)
        if (::kill(pid, 0) == 0) {
            // A zombie is gone for our purpose.
            const std::string stat = read_cmdline(fs::path("/proc") / std::to_string(pid));
            if (!stat.empty()) return false;
        }
    return true;
}

class Masters : public test::TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        fs::permissions(control_.path(), fs::perms::owner_all, fs::perm_options::replace);
        manager_.emplace(control_.path());
        manager_->set_master_check([this](const MasterProcess& m) {
            ++checks_;
            return TransferManager::master_answers_check(m);
        });
    }
    void TearDown() override {
        // Every master this test made ends with the manager.
        std::set<int> left;
        for (int n = 0; n < 4; ++n)
            for (int pid : master_pids(socket(n)))
                left.insert(pid);
        manager_.reset();
        EXPECT_TRUE(test::eventually([&] { return all_gone(left); }, 10s));
        TransportTest::TearDown();
    }

    fs::path socket(int n) const { return control_.path() / ("m" + std::to_string(n) + ".sock"); }
    TransferManager& m() { return *manager_; }

    test::TempDir control_;
    std::optional<TransferManager> manager_;
    std::atomic<int> checks_{0};
};

TEST_F(Masters, CallersShareOneMasterAndReuseItAfterAPassingCheck) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    std::optional<fs::path> a, b;
    {
        std::jthread first([&] { a = m().master_or_direct_with(server, false); });
        std::jthread second([&] { b = m().master_or_direct_with(server, false); });
    }
    ASSERT_TRUE(a && b) << log_text();
    EXPECT_EQ(*a, socket(0));
    EXPECT_EQ(*b, socket(0));
    EXPECT_EQ(sign_ins(sshd), 1);
    EXPECT_EQ(checks_.load(), 1);  // the second caller tested the first one's master

    EXPECT_EQ(m().master_or_direct_with(server, false), socket(0));
    EXPECT_EQ(checks_.load(), 2);
    auto run = m().run_over_master(server, socket(0), "echo over-the-master");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->stdout_text, "over-the-master\n");
    auto polled = m().run_polled(server, "echo polled");
    ASSERT_TRUE(polled) << polled.error().display();
    EXPECT_EQ(polled->stdout_text, "polled\n");
    EXPECT_EQ(sign_ins(sshd), 1);
    EXPECT_EQ(fs::status(control_.path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Masters, EveryChangeOfHowTheServerIsReachedStartsANewMaster) {
    Sshd sshd;
    Sshd bastion_sshd;
    Sshd other;
    trust(sshd);
    trust(bastion_sshd);
    trust(sshd, {&bastion_sshd});
    trust(other);
    auto server = profile(sshd);
    ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();

    const auto key_copy = home_.path() / "key-copy";
    fs::copy_file(sshd.user_key(), key_copy);
    fs::permissions(key_copy, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto bastion = profile(bastion_sshd, "bastion");
    bastion.name = "bastion";
    struct Change {
        std::string what;
        std::function<void(models::Server&)> apply;
    };
    const Change changes[] = {
        {"key file", [&](models::Server& s) { s.private_key_path = key_copy.string(); }},
        {"a host key trusted anew",
         [&](models::Server&) {
             const auto path = store_dir_ / "known_hosts";
             test::write_file(path,
                              test::read_file(path) + "[127.0.0.1]:" + std::to_string(sshd.port()) +
                                  " " +
                                  test::read_file(fs::path(sshd.user_key().string() + ".pub")),
                              0600);
         }},
        {"compression", [&](models::Server& s) { s.ssh_options.compression = true; }},
        {"route", [&](models::Server& s) { s.route = {models::RouteHop::saved(bastion)}; }},
        {"port", [&](models::Server& s) { s = profile(other); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const auto old = master_pids(socket(0));
        ASSERT_FALSE(old.empty());
        change.apply(server);
        ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
        EXPECT_TRUE(test::eventually([&] { return all_gone(old); }, 10s));
        const auto now = master_pids(socket(0));
        EXPECT_FALSE(now.empty());
        for (int pid : now)
            EXPECT_FALSE(old.contains(pid));
        auto run = m().run_over_master(server, socket(0), "echo $SSH_CONNECTION");
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    }
    EXPECT_EQ(sign_ins(other), 1);
}

TEST_F(Masters, AVanishedSocketIsReplacedWithoutAskingTheOldMasterToExit) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
    const auto old = master_pids(socket(0));
    fs::remove(socket(0));
    ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
    EXPECT_EQ(sign_ins(sshd), 2);
    // Nothing could reach the old master to end it: it ends by itself once idle. Here it goes.
    EXPECT_FALSE(all_gone(old));
    for (int pid : old)
        ::kill(pid, SIGKILL);
}

TEST_F(Masters, ServersKeepTheirSocketNumbersAndADeletedServerLosesItsMaster) {
    Sshd sshd;
    trust(sshd);
    const auto first = profile(sshd, "first");
    const auto second = profile(sshd, "second");
    ASSERT_EQ(m().master_or_direct_with(first, false), socket(0)) << log_text();
    ASSERT_EQ(m().master_or_direct_with(second, false), socket(1)) << log_text();
    const auto old = master_pids(socket(0));
    m().forget_server("first");
    EXPECT_FALSE(fs::exists(socket(0)));
    EXPECT_FALSE(m().master_of("first"));
    EXPECT_TRUE(test::eventually([&] { return all_gone(old); }, 10s));
    EXPECT_TRUE(m().master_of("second"));
    m().forget_server("never-seen");
    ASSERT_EQ(m().master_or_direct_with(first, false), socket(0)) << log_text();
}

TEST_F(Masters, AMasterThatCannotStartLeavesTheRunDirect) {
    Sshd sshd;
    trust(sshd);
    auto server = profile(sshd);
    const auto other_key = home_.path() / "other";
    ASSERT_EQ(test::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                 other_key.string()})
                  .exit_code,
              0);
    server.private_key_path = other_key.string();
    EXPECT_EQ(m().master_or_direct_with(server, true), std::nullopt);
    EXPECT_NE(
        log_text().find("WARN  transfers: persistent SSH master unavailable for server srv-1, "
                        "using a direct connection: persistent SSH master exited during "
                        "startup: exit status: 255"),
        std::string::npos)
        << log_text();
    EXPECT_FALSE(fs::exists(socket(0)));
    EXPECT_FALSE(m().master_of("srv-1"));

    // Without a control folder nothing is tried and nothing is logged.
    const auto before = log_text();
    TransferManager without;
    EXPECT_EQ(without.master_or_direct_with(profile(sshd), false), std::nullopt);
    EXPECT_EQ(log_text(), before);
}

TEST_F(Masters, AMasterKilledFromOutsideFailsItsCheckAndGoes) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
    Result<ssh_manager::RemoteRun> run = fail("not run");
    std::jthread runner([&] { run = m().run_over_master(server, socket(0), "sleep 60.41"); });
    ASSERT_TRUE(
        test::eventually([&] { return sshd.remote_process_running("^sleep 60\\.41$"); }, 20s));
    const int checks_before = checks_.load();
    for (int pid : master_pids(socket(0)))
        ::kill(pid, SIGKILL);
    runner.join();
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, 255);
    EXPECT_EQ(checks_.load(), checks_before + 1);
    EXPECT_FALSE(m().master_of("srv-1"));
    EXPECT_FALSE(fs::exists(socket(0)));
    EXPECT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
}

TEST_F(Masters, FileRoutesRunOverTheMaster) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    const auto folder = home_.path() / "listed";
    fs::create_directories(folder / "sub");
    test::write_file(folder / "a.txt", "a", 0644);
    auto listed = m().with_file_route(
        server, [&](const FileRoute& route, const TransferManager::ShellRunner& runner) {
            EXPECT_EQ(route.control_socket, socket(0));
            auto echoed = runner("echo routed");
            EXPECT_TRUE(echoed && echoed->stdout_text == "routed\n");
            return sftp_manager::list_dir(route, folder.string(), runner);
        });
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "sub");
    EXPECT_EQ((*listed)[1].name, "a.txt");
    EXPECT_EQ(sign_ins(sshd), 1);

    struct Case {
        std::string what;
        std::string script;
        bool cancel;
        std::string_view note;
    };
    const Case cases[] = {
        {"limit", "sleep 60.42", false, models::kTimeoutNote},
        {"cancel", "sleep 60.43", true, models::kCancelledNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto flag = child_cancel::make_flag();
        std::jthread canceller;
        if (c.cancel)
            canceller = std::jthread([&] {
                if (test::eventually(
                        [&] { return sshd.remote_process_running("^" + c.script + "$"); }, 20s))
                    flag->store(true);
            });
        auto run = m().with_file_route_bounded(
            server, flag, c.cancel ? 60s : 1s,
            [&](const FileRoute& route, const TransferManager::ShellRunner& runner) {
                EXPECT_EQ(route.control_socket, socket(0));
                return runner(c.script);
            });
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_TRUE(run->interrupted);
        EXPECT_NE(run->stderr_text.find(c.note), std::string::npos) << run->stderr_text;
        EXPECT_TRUE(test::eventually(
            [&] { return !sshd.remote_process_running("^" + c.script + "$"); }, 10s));
    }
}

TEST_F(Masters, ShutdownEndsEveryMasterAndDeletesTheFolder) {
    Sshd sshd;
    trust(sshd);
    const auto server = profile(sshd);
    ASSERT_EQ(m().master_or_direct_with(server, false), socket(0)) << log_text();
    const auto entry = m().master_of("srv-1");
    ASSERT_TRUE(entry);
    const auto pids = master_pids(socket(0));
    m().shutdown();
    EXPECT_FALSE(TransferManager::master_answers_check(*entry));
    EXPECT_TRUE(test::eventually([&] { return all_gone(pids); }, 10s));
    EXPECT_FALSE(fs::exists(control_.path()));
    EXPECT_FALSE(m().master_of("srv-1"));
    // A run that asks after the shutdown (a worker still ending) goes direct: no master is
    // started that nothing would end.
    fs::create_directories(control_.path());
    EXPECT_EQ(m().master_or_direct_with(server, false), std::nullopt);
    EXPECT_FALSE(m().master_of("srv-1"));
    EXPECT_TRUE(master_pids(socket(0)).empty());
    EXPECT_FALSE(fs::exists(socket(0)));
    m().shutdown();
    fs::create_directories(control_.path());  // for the fixture's own clean-up
}

// The connection key, without a server: every setting that changes how ssh reaches the server
// changes it.
class MasterKeys : public test::ArgsStore {};

TEST_F(MasterKeys, EverySettingOfTheConnectionChangesTheKey) {
    ssh_manager::testing::set_relay_executable("/usr/bin/true");
    auto base = test::key_server("web01.example", 22, "deploy");
    base.id = "srv";
    base.private_key_path = "/keys/id";
    auto hop = test::key_server("bastion.example", 2222, "jump");
    hop.id = "hop";
    struct Case {
        std::string what;
        std::function<void(models::Server&)> apply;
    };
    const Case cases[] = {
        {"user", [](models::Server& s) { s.username = "root"; }},
        {"host", [](models::Server& s) { s.host = "web02.example"; }},
        {"port", [](models::Server& s) { s.port = 2200; }},
        {"sign-in method", [](models::Server& s) { s.auth_type = "password"; }},
        {"key file", [](models::Server& s) { s.private_key_path = "/keys/other"; }},
        {"route", [&](models::Server& s) { s.route = {models::RouteHop::saved(hop)}; }},
        {"proxy",
         [](models::Server& s) {
             s.ssh_options.proxy = models::SshProxy{.host = "127.0.0.1", .port = 1080};
         }},
        {"certificate", [](models::Server& s) { s.ssh_options.certificate_path = "/keys/c.pub"; }},
        {"agent", [](models::Server& s) { s.ssh_options.identity_agent = "/run/agent.sock"; }},
        {"legacy algorithms", [](models::Server& s) { s.ssh_options.legacy_algorithms = true; }},
        {"environment",
         [](models::Server& s) {
             s.ssh_options.env_vars = {{"KLV_STAGE", "blue"}};
         }},
    };
    const auto base_key = transfer_manager::connection_key(base);
    ASSERT_TRUE(base_key) << base_key.error().display();
    EXPECT_TRUE(base_key->starts_with("deploy@web01.example:22|key|/keys/id|trust=|opts=-o\n"))
        << *base_key;
    std::set<std::string> keys{*base_key};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = base;
        c.apply(changed);
        const auto key = transfer_manager::connection_key(changed);
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_TRUE(keys.insert(*key).second) << *key;
    }
    EXPECT_EQ(transfer_manager::connection_key(base).value_or(""), *base_key);

    // A host key trusted anew, for the server itself and for a hop.
    const auto path = store_dir_ / "known_hosts";
    const std::string line = "web01.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample\n";
    test::write_file(path, line, 0600);
    const auto trusted = transfer_manager::connection_key(base);
    ASSERT_TRUE(trusted);
    EXPECT_NE(*trusted, *base_key);
    EXPECT_NE(trusted->find("|trust=" + line.substr(0, line.size() - 1) + "|opts="),
              std::string::npos)
        << *trusted;
    ssh_manager::testing::set_relay_executable(std::nullopt);
}

}  // namespace
}  // namespace klv
