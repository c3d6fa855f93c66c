#pragma once
// A real OpenSSH server on 127.0.0.1 for one test: its own host key, a user key in its
// authorized_keys, optional password login, `UsePAM no`, running as the current user (root
// included) on a free port, and stopped (its process group killed and reaped) when the fixture
// goes away. `ssh_args()` gives a client command line that trusts exactly this server.
//
// For password logins with a password the test knows, the server can hold accounts of its own:
// it then runs in a private mount namespace where copies of /etc/passwd, /etc/shadow and
// /etc/group with those accounts are bind-mounted over the real files, so the machine's own
// accounts never change and nothing outside the server sees them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace klv::test {

struct SshdOptions {
    bool password_login = false;  // PasswordAuthentication yes (the account's own password)
    std::string key_passphrase;   // encrypts the user key with this passphrase when not empty
    // When not empty: the accounts below exist for this server only, each with this password and
    // a fresh uid, a home in the fixture's folder and the shell below; password login is on and
    // user() is the first of them. Needs root and `unshare` (see test_accounts_unavailable()).
    std::string test_account_password;
    std::vector<std::string> test_accounts = {"klvtest"};
    // The login shell of the test accounts.
    std::string test_account_shell = "/bin/sh";
    // The sftp subsystem's command ("internal-sftp" for the server's own), or none at all.
    std::optional<std::string> sftp_subsystem = "/usr/lib/openssh/sftp-server";
    // Further sshd_config lines, after the fixture's own ("ForceCommand true",
    // "AcceptEnv KLV_*", ...).
    std::vector<std::string> extra_config;
    // When not empty: shell commands run as root in a private mount namespace of the server's
    // before it starts ("mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system"), so
    // that its sessions see a machine the test shaped and nothing outside does.
    std::string namespace_setup;
    // The address the server listens on and clients use, and a command the server is started
    // under (`NetNs::exec_prefix()`, for a server inside a network namespace the test made).
    std::string listen_address = "127.0.0.1";
    std::vector<std::string> run_in;
    // A server that is a machine of its own to change: in its private mount namespace /etc (copied
    // whole, so that account tools can rename their files), /home, /root and /var/backups are
    // tmpfs copies; the configuration is installed as /etc/ssh/sshd_config (so `sshd -T` reads
    // what the server runs with) with keys in ~/.ssh/authorized_keys; new accounts get uids from
    // a range of this server's own. user() is then "klvadmin", allowed every command by sudo
    // without a password; "klvplain" is a login without sudo; root logs in with the same key.
    // Needs root and `unshare` (see test_accounts_unavailable()).
    bool private_system = false;
    // With private_system: a shell bind-mounted over /bin/sh inside the namespace ("/bin/bash").
    std::string system_shell;
};

class Sshd {
  public:
    explicit Sshd(SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    std::string host() const { return options_.listen_address; }
    const std::filesystem::path& user_key() const { return user_key_; }
    const std::filesystem::path& known_hosts() const { return known_hosts_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const;

    // "ssh" with a private configuration: no user config, this server's host key only, the user
    // key only, batch mode off unless the caller adds it. Destination and command follow.
    std::vector<std::string> ssh_args() const;

    // Stops the server, gives it a new host key and starts it again on the same port (a machine
    // that was reinstalled, or one that an attacker now answers for).
    void restart_with_new_host_key();

    // Kills every process the server started for its connections (each connection's sshd and
    // what runs under it: shells, the SFTP server) and waits until they have all ended; the
    // listener stays and takes new connections. Clients see their connections drop as when a
    // server goes away. Returns how many processes were killed.
    std::size_t drop_connections();

    // Whether a process whose command line matches the extended regular expression `pattern`
    // (pgrep -f) runs on the server, asked over a second ssh connection. The server is this
    // machine, so the pattern must not match the probe's own ssh command line: anchor it
    // ("^sleep 60\\.1$"). Not for a server with a ForceCommand, which would run in place of the
    // probe. Throws when the probe cannot run.
    bool remote_process_running(const std::string& pattern) const;
    std::string destination() const { return user_ + "@" + host(); }

    // Why servers with test accounts cannot run on this machine, or nothing when they can; a test
    // that needs one skips with this reason.
    static std::optional<std::string> test_accounts_unavailable();

  private:
    std::string extra_config() const;
    bool password_login() const {
        return options_.password_login || !options_.test_account_password.empty();
    }
    void make_test_accounts();
    void start();
    void stop();

    SshdOptions options_;
    TempDir dir_;
    std::filesystem::path user_key_;
    std::filesystem::path known_hosts_;
    std::string user_;
    std::uint16_t port_ = 0;
    std::uint16_t fixed_port_ = 0;  // the port to start on again; a free one when 0
    pid_t pid_ = -1;
    std::vector<int> id_locks_;  // held while the test accounts' ids are this server's
    unsigned uid_base_ = 0;      // private_system: the first uid of this server's range
    std::string private_system_setup() const;

  public:
    // private_system: the uid range new accounts of this server get.
    unsigned uid_base() const { return uid_base_; }
    static constexpr unsigned kUidRange = 40;
};

// The command line of a client that trusts only the host keys in `known_hosts`, offers only `key`
// (no agent, no user configuration, batch mode) and runs `true` on `sshd`.
std::vector<std::string> strict_login_argv(const Sshd& sshd,
                                           const std::filesystem::path& known_hosts,
                                           const std::filesystem::path& key);

// The "SHA256:..." fingerprint that ssh-keygen prints for a key file.
std::string key_fingerprint(const std::filesystem::path& key_file);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Waits until something accepts TCP connections on 127.0.0.1:port; false after `timeout_ms`.
bool wait_for_port(std::uint16_t port, int timeout_ms);
// The same on an IPv4 address.
bool wait_for_port(const std::string& address, std::uint16_t port, int timeout_ms);

}  // namespace klv::test
