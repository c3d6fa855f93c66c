// Loopback OpenSSH servers for the page's end-to-end run, which is a Python script and cannot use
// the C++ fixture directly. Starts a key-login server, one whose user key has a passphrase, a
// bastion, one without an SFTP subsystem ("shell", reached through shell commands and scp), one
// whose SFTP server's replies are held to 20 MiB/s ("slow", so that a test can act while a
// download runs), and (where test accounts can be made) one with password login, then prints one
// JSON
// line describing them. Each later input line "restart <name>" gives that server a new host key
// and prints the description again; "drop <name>" kills that server's connections (the processes
// its sshd started for them; the listener stays) and prints it again once they have ended. The
// servers stop when standard input closes.
// With --access it also starts "access", a server in a private mount namespace whose account
// files, homes and backups are its own, for the team access script (where test accounts can be
// made), holding besides root an account of uid 1000, one of uid 999 and nobody.
// With --hosts it also starts the hosts of the multi-host runs: "role_<name>" servers whose
// sessions get KLV_HOST_ROLE (ok, fail, hang) and "busybox", whose sessions' PATH holds only a
// few busybox applets (no systemctl, ss or package manager).
// With --incidents <folder> it also starts the servers of the cross-host timeline: "inc_a", whose
// sessions read a clock 5 s ahead and a real journal file (written into <folder> by
// systemd-journal-remote, dated on that clock) and find a docker that replays container events;
// "inc_b", with the machine's own journalctl and no journal and no docker; and "inc_slow", whose
// journalctl hangs in "sleep 300.<peer pid>" (the description's "incidents_sleep"; its
// "incidents_journal_now" is inc_a's clock in epoch seconds when the journal was written).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/incidents/server_records.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kPassphrase = "peer key passphrase";
constexpr const char* kPassword = "peer account password";

// Copies its input to its output at no more than argv[1] bytes a second on average.
constexpr const char* kSlowPipe = R"(import os, sys, time
rate = float(sys.argv[1])
start = time.monotonic()
sent = 0
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    view = memoryview(chunk)
    while view:
        view = view[os.write(1, view):]
    sent += len(chunk)
    ahead = sent / rate - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
)";

nlohmann::json describe(const std::map<std::string, std::unique_ptr<klv::test::Sshd>>& servers,
                        const std::string& password_skip) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, sshd] : servers) {
        nlohmann::json one;
        one["host"] = sshd->host();
        one["port"] = sshd->port();
        one["user"] = sshd->user();
        one["key"] = sshd->user_key().string();
        one["host_key"] = (sshd->dir() / "hostkey.pub").string();
        one["known_hosts"] = sshd->known_hosts().string();
        if (name == "passphrase") one["passphrase"] = kPassphrase;
        if (name == "password") one["password"] = kPassword;
        out[name] = std::move(one);
    }
    if (!password_skip.empty()) out["password_skipped"] = password_skip;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The HOME of the "own_home" server's sessions: no start-up file of this machine's
        // account runs in the shells its scripts start (a port scan starts fifty at a time).
        klv::test::TempDir own_home;
        std::map<std::string, std::unique_ptr<klv::test::Sshd>> servers;
        // A run may give the key server's sessions a home of its own, away from the account's
        // own shell start-up files.
        klv::test::SshdOptions key_options;
        // And a PATH of its own (fakes first): sshd takes the first SetEnv line, so both go on it.
        std::string set_env;
        if (const char* home = std::getenv("KLV_SSHD_PEER_SESSION_HOME"))
            set_env += std::string(" HOME=") + home;
        if (const char* path = std::getenv("KLV_SSHD_PEER_SESSION_PATH"))
            set_env += std::string(" PATH=") + path;
        // And the authority its OpenSSL and curl trust.
        if (const char* ca = std::getenv("KLV_SSHD_PEER_SESSION_SSL_CERT_FILE"))
            set_env += std::string(" SSL_CERT_FILE=") + ca;
        if (!set_env.empty()) key_options.extra_config.push_back("SetEnv" + set_env);
        servers["key"] = std::make_unique<klv::test::Sshd>(key_options);
        servers["bastion"] = std::make_unique<klv::test::Sshd>();
        klv::test::SshdOptions with_passphrase;
        with_passphrase.key_passphrase = kPassphrase;
        servers["passphrase"] = std::make_unique<klv::test::Sshd>(with_passphrase);
        klv::test::SshdOptions without_sftp;
        without_sftp.sftp_subsystem = std::nullopt;
        servers["shell"] = std::make_unique<klv::test::Sshd>(without_sftp);
        // sshd runs a subsystem's command line through the user's shell, so a pipe works here.
        klv::test::TempDir scripts;
        std::ofstream(scripts / "slow_pipe.py") << kSlowPipe;
        klv::test::SshdOptions slow;
        slow.sftp_subsystem = "/usr/lib/openssh/sftp-server | /usr/bin/python3 " +
                              (scripts / "slow_pipe.py").string() + " 20971520";
        servers["slow"] = std::make_unique<klv::test::Sshd>(slow);
        klv::test::SshdOptions with_home;
        with_home.extra_config = {"SetEnv HOME=" + own_home.path().string()};
        servers["own_home"] = std::make_unique<klv::test::Sshd>(with_home);
        klv::test::TempDir applets;
        if (argc > 1 && std::string_view(argv[1]) == "--hosts") {
            const std::vector<std::pair<std::string, std::string>> roles = {
                {"role_ok1", "ok"}, {"role_fail", "fail"}, {"role_ok2", "ok"},
                {"role_ok3", "ok"}, {"role_hang", "hang"}, {"role_ok4", "ok"}};
            for (const auto& [name, role] : roles) {
                klv::test::SshdOptions options;
                options.extra_config = {"SetEnv KLV_HOST_ROLE=" + role +
                                        " HOME=" + own_home.path().string()};
                servers[name] = std::make_unique<klv::test::Sshd>(options);
            }
            for (const char* applet : {"sh", "cat", "uname", "awk", "head", "tr", "grep", "netstat",
                                       "sha256sum", "timeout", "setsid", "ps", "sleep"})
                std::filesystem::create_symlink("/bin/busybox", applets.path() / applet);
            klv::test::SshdOptions busybox;
            busybox.extra_config = {"SetEnv HOME=" + own_home.path().string() +
                                    " PATH=" + applets.path().string()};
            servers["busybox"] = std::make_unique<klv::test::Sshd>(busybox);
        }
        std::string password_skip = klv::test::Sshd::test_accounts_unavailable().value_or("");
        // --access: "access", a machine of its own for the team access script (its /etc, /home,
        // /root and /var/backups private copies; user "klvadmin" with password-less sudo).
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--access" && password_skip.empty()) {
                klv::test::SshdOptions o;
                o.private_system = true;
                // Accounts of every kind for the account listing: a system account (uid 999), an
                // ordinary one (uid 1000) beside nobody (65534), which the machine has.
                o.namespace_setup =
                    "{ getent passwd 1000 >/dev/null || useradd -u 1000 klvthousand; } && "
                    "{ getent passwd 999 >/dev/null || useradd -r -u 999 klvsystem; }";
                servers["access"] = std::make_unique<klv::test::Sshd>(o);
            }
        if (password_skip.empty()) {
            klv::test::SshdOptions with_password;
            with_password.test_account_password = kPassword;
            servers["password"] = std::make_unique<klv::test::Sshd>(with_password);
        }
        // --diagnostics <folder>: "diag" and "diag_slow", test accounts whose sessions find the
        // fakes of <folder>/diag (and of <folder>/slow first) on their PATH and a small full
        // disk, the tmpfs "klvdisk" over /srv filled to 100 % (so no filesystem of this machine is
        // fuller, and, mounted last, it wins the recipe's choice among equals).
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::string(argv[i]) != "--diagnostics") continue;
            if (!password_skip.empty()) throw std::runtime_error(password_skip);
            const std::string folder = argv[i + 1];
            const std::string system = ":/usr/sbin:/usr/bin:/sbin:/bin";
            for (const auto& [name, path] :
                 {std::pair{std::string("diag"), folder + "/diag" + system},
                  std::pair{std::string("diag_slow"),
                            folder + "/slow:" + folder + "/diag" + system}}) {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + path};
                o.namespace_setup =
                    "mount -t tmpfs -o size=8m klvdisk /srv && mkdir /srv/filler && "
                    "head -c 8388608 /dev/zero > /srv/filler/blob && chmod -R a+rX /srv";
                servers[name] = std::make_unique<klv::test::Sshd>(o);
            }
            // "diag2": a test account whose sessions resolve through 127.0.0.254, where nothing
            // listens, pin api.klv.test in their hosts file, see fixtures over /proc/meminfo (4 %
            // available) and /proc/pressure/memory, <folder>/diag2/log over /var/log (an nginx
            // error log) and, where this machine has an /etc/nginx, <folder>/diag2/nginx over it.
            // "diag_clock": one whose sessions read a clock 45 s ahead (libfaketime; a server of
            // its own, since dig hangs under libfaketime).
            {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + system.substr(1)};
                const std::string d2 = folder + "/diag2";
                o.namespace_setup = "mount --bind " + d2 + "/resolv.conf /etc/resolv.conf && " +
                                    "mount --bind " + d2 + "/hosts /etc/hosts && mount --bind " +
                                    d2 + "/meminfo /proc/meminfo && mount --bind " + d2 +
                                    "/pressure /proc/pressure/memory && mount --bind " + d2 +
                                    "/log /var/log && { [ ! -d /etc/nginx ] || mount --bind " + d2 +
                                    "/nginx /etc/nginx; }";
                servers["diag2"] = std::make_unique<klv::test::Sshd>(o);
            }
            {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + system.substr(1) +
                                  " LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
                                  " FAKETIME=+45"};
                servers["diag_clock"] = std::make_unique<klv::test::Sshd>(o);
            }
        }
        std::string incidents_sleep;
        std::int64_t journal_now = 0;  // inc_a's clock when its journal was written
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::string(argv[i]) != "--incidents") continue;
            if (!password_skip.empty()) throw std::runtime_error(password_skip);
            namespace records = klv::test::server_records;
            const std::filesystem::path folder = argv[i + 1];
            const std::string system = "/usr/sbin:/usr/bin:/sbin:/bin";
            for (const char* sub : {"inc_a", "inc_slow", "journal"})
                std::filesystem::create_directories(folder / sub);
            const auto write_fake = [&](const std::filesystem::path& file,
                                        const std::string& body) {
                std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
                std::filesystem::permissions(file, std::filesystem::perms(0755));
            };
            write_fake(folder / "inc_a" / "docker", records::docker_events_action());
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            journal_now = now + 5;
            const auto journal = records::make_journal(folder / "journal", journal_now, "inc-a");
            {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + (folder / "inc_a").string() + ":" + system +
                                  " LD_PRELOAD=" + records::kFakeTime + " FAKETIME=+5"};
                o.namespace_setup = records::journal_mount(journal);
                servers["inc_a"] = std::make_unique<klv::test::Sshd>(o);
            }
            {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + system};
                servers["inc_b"] = std::make_unique<klv::test::Sshd>(o);
            }
            incidents_sleep = "300." + std::to_string(::getpid());
            write_fake(folder / "inc_slow" / "journalctl", "exec sleep " + incidents_sleep);
            {
                klv::test::SshdOptions o;
                o.test_account_password = kPassword;
                o.extra_config = {"SetEnv PATH=" + (folder / "inc_slow").string() + ":" + system};
                servers["inc_slow"] = std::make_unique<klv::test::Sshd>(o);
            }
        }
        auto first = describe(servers, password_skip);
        if (!incidents_sleep.empty()) {
            first["incidents_sleep"] = incidents_sleep;
            first["incidents_journal_now"] = journal_now;
        }
        std::cout << first.dump() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.starts_with("restart ")) {
                auto it = servers.find(line.substr(8));
                if (it != servers.end()) it->second->restart_with_new_host_key();
            } else if (line.starts_with("drop ")) {
                auto it = servers.find(line.substr(5));
                if (it != servers.end() && it->second->drop_connections() == 0)
                    std::cerr << "drop " << it->first << ": no connection to drop\n";
            }
            std::cout << describe(servers, password_skip).dump() << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}
