#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace klv::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUnshare = "/usr/bin/unshare";
// Binds the account files given as $1..$3 over the machine's, inside the namespace that
// `unshare --mount` made, then becomes the server.
constexpr const char* kBindAccounts =
    "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
    "mount --bind \"$3\" /etc/group && shift 3 && exec \"$@\"";
constexpr unsigned kFirstTestId = 61000;
constexpr unsigned kFirstPrivateUid = 64000;
constexpr int kStartAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

void keygen(const fs::path& file, const std::string& passphrase) {
    const auto r = run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase,
                                "-C", "klv-test", "-f", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The numeric ids (third field) of an account file such as /etc/passwd or /etc/group, and its
// names (first field).
void collect_ids(const std::string& text, std::set<unsigned>& ids, std::set<std::string>& names) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ':'))
            fields.push_back(field);
        if (fields.size() < 3) continue;
        names.insert(fields[0]);
        try {
            ids.insert(static_cast<unsigned>(std::stoul(fields[2])));
        } catch (const std::exception&) {
        }
    }
}

// The test accounts live in private mount namespaces, so the machine's account files never show
// them: every server would pick the same first free id, and the servers of tests running at
// once would share one uid, whose processes (and their open files) each account then sees. An
// id is this process's while it holds the lock file of that id (flock ends with the process),
// and an id that some process still runs as (a session left by an earlier server) is skipped.
constexpr const char* kIdLocks = "/tmp/klv-test-account-ids";

// A file of a process under /proc, whole; none once the process has gone. The process may end
// between the open and the read, and the read then fails (ESRCH): read(2) says so where a C++
// stream would throw.
std::optional<std::string> read_proc_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char b[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(b, std::size_t(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

std::set<unsigned> uids_running() {
    std::set<unsigned> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const auto read = read_proc_file(entry.path() / "status");
        if (!read) continue;
        const std::string& text = *read;
        const auto at = text.find("\nUid:");
        if (at == std::string::npos) continue;
        std::istringstream ids(text.substr(at + 5));
        for (unsigned id, i = 0; i < 4 && ids >> id; ++i)
            out.insert(id);
    }
    return out;
}

// Locks the lock file of `id`; the open descriptor, or -1 when another process holds it.
int lock_id(unsigned id) {
    ::mkdir(kIdLocks, 0755);
    const std::string path = std::string(kIdLocks) + "/" + std::to_string(id);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) throw std::runtime_error("cannot lock " + path);
    return -1;
}

std::string sha512_crypt(const std::string& password) {
    ProcessOptions o;
    o.stdin_data = password + "\n";
    const auto r = run_process({"/usr/bin/openssl", "passwd", "-6", "-stdin"}, o);
    if (r.exit_code != 0 || !r.out.starts_with("$6$"))
        throw std::runtime_error("openssl passwd failed: " + r.err);
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

std::optional<std::string> Sshd::test_accounts_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0)
            return "test accounts need root (bind mounts in a private mount namespace)";
        if (::access(kUnshare, X_OK) != 0) return std::string(kUnshare) + " is not installed";
        // Binding a file over itself in a namespace of its own changes nothing outside it.
        const auto r = run_process({kUnshare, "--mount", "--propagation", "private", "/bin/sh",
                                    "-c", "mount --bind /etc/passwd /etc/passwd"});
        if (r.exit_code != 0) return "no private mount namespace here: " + r.err;
        return std::nullopt;
    }();
    return reason;
}

std::vector<std::string> strict_login_argv(const Sshd& sshd, const fs::path& known_hosts,
                                           const fs::path& key) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-o",
            "UserKnownHostsFile=" + known_hosts.string(),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "LogLevel=ERROR",
            "-i",
            key.string(),
            "-p",
            std::to_string(sshd.port()),
            sshd.destination(),
            "true"};
}

std::string key_fingerprint(const fs::path& key_file) {
    const auto r =
        run_process({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key_file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ssh-keygen -l failed: " + r.err);
    const auto start = r.out.find(' ');
    if (start == std::string::npos) throw std::runtime_error("ssh-keygen -l printed " + r.out);
    const auto end = r.out.find(' ', start + 1);
    return r.out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, int timeout_ms) {
    return wait_for_port("127.0.0.1", port, timeout_ms);
}

bool wait_for_port(const std::string& address, std::uint16_t port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) throw std::runtime_error("the current user has no account entry");
    user_ = pw->pw_name;
    // sshd refuses to start as root without its privilege-separation folder.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    keygen(dir() / "hostkey", "");
    user_key_ = dir() / "userkey";
    keygen(user_key_, options_.key_passphrase);
    fs::copy_file(dir() / "userkey.pub", dir() / "authorized_keys");
    known_hosts_ = dir() / "known_hosts";
    if (!options_.test_account_password.empty()) make_test_accounts();
    if (options_.private_system) {
        if (auto why = test_accounts_unavailable()) throw std::runtime_error(*why);
        // The namespaces share the machine's process table, so `pkill -u` in one server must
        // never reach another server's accounts: each takes a uid range of its own.
        const std::set<unsigned> running = uids_running();
        for (unsigned base = kFirstPrivateUid;; base += kUidRange) {
            bool busy = false;
            for (unsigned id = base; id < base + kUidRange && !busy; ++id)
                busy = running.contains(id);
            if (busy) continue;
            const int lock = lock_id(base);
            if (lock < 0) continue;
            id_locks_.push_back(lock);
            uid_base_ = base;
            break;
        }
        user_ = "klvadmin";
        fs::permissions(dir(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        write_file(dir() / "private_system.sh", private_system_setup(), 0700);
    }
    start();
}

void Sshd::make_test_accounts() {
    if (auto why = test_accounts_unavailable()) throw std::runtime_error(*why);
    if (options_.test_accounts.empty()) throw std::runtime_error("no test account named");
    const std::string passwd_text = read_file("/etc/passwd");
    const std::string group_text = read_file("/etc/group");
    std::set<unsigned> taken;
    std::set<std::string> names, groups;
    collect_ids(passwd_text, taken, names);
    collect_ids(group_text, taken, groups);

    const fs::path accounts = dir() / "accounts";
    fs::create_directories(accounts);
    std::string passwd_lines = passwd_text, shadow_lines = read_file("/etc/shadow"),
                group_lines = group_text;
    for (std::string* text : {&passwd_lines, &shadow_lines, &group_lines})
        if (!text->empty() && !text->ends_with('\n')) *text += '\n';
    const std::string hash = sha512_crypt(options_.test_account_password);
    // Changed today, never expiring: sshd treats a zero change date as "must change now".
    const auto today = std::chrono::duration_cast<std::chrono::days>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::set<unsigned> running = uids_running();
    unsigned id = kFirstTestId;
    for (const auto& name : options_.test_accounts) {
        if (names.contains(name) || groups.contains(name))
            throw std::runtime_error("the machine already has an account " + name);
        for (;; ++id) {
            if (taken.contains(id) || running.contains(id)) continue;
            const int lock = lock_id(id);
            if (lock < 0) continue;
            id_locks_.push_back(lock);
            break;
        }
        taken.insert(id);
        const fs::path home = dir() / "home" / name;
        fs::create_directories(home);
        if (::chown(home.c_str(), id, id) != 0)
            throw std::runtime_error("cannot give " + home.string() + " to " + name);
        const std::string ids = std::to_string(id) + ":" + std::to_string(id);
        passwd_lines += name + ":x:" + ids + ":Kelvantrim test:" + home.string() + ":" +
                        options_.test_account_shell + "\n";
        shadow_lines += name + ":" + hash + ":" + std::to_string(today) + ":0:99999:7:::\n";
        group_lines += name + ":x:" + std::to_string(id) + ":\n";
    }
    write_file(accounts / "passwd", passwd_lines, 0644);
    write_file(accounts / "shadow", shadow_lines, 0600);
    write_file(accounts / "group", group_lines, 0644);
    // The accounts reach their homes, and sshd reads authorized_keys as the account.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir() / "home",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir() / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
    user_ = options_.test_accounts.front();
}

Sshd::~Sshd() {
    stop();
    for (const int fd : id_locks_)
        ::close(fd);
}

void Sshd::start() {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = fixed_port_ != 0 ? fixed_port_ : free_port();
        const fs::path config = dir() / "sshd_config";
        write_file(
            config,
            "Port " + std::to_string(port_) +
                "\n"
                "ListenAddress " +
                options_.listen_address +
                "\n"
                "HostKey " +
                (dir() / "hostkey").string() +
                "\n"
                "PidFile none\n"
                "AuthorizedKeysFile " +
                (options_.private_system ? std::string(".ssh/authorized_keys")
                                         : (dir() / "authorized_keys").string()) +
                "\n"
                "UsePAM no\n"
                "PermitRootLogin yes\n"
                "PubkeyAuthentication yes\n"
                "PasswordAuthentication " +
                (password_login() ? "yes" : "no") +
                "\n"
                "KbdInteractiveAuthentication no\n"
                "StrictModes no\n"
                "LogLevel VERBOSE\n" +
                (options_.sftp_subsystem ? "Subsystem sftp " + *options_.sftp_subsystem + "\n"
                                         : std::string()) +
                extra_config(),
            0600);
        std::vector<std::string> args{kSshd,           "-D", "-f",
                                      config.string(), "-E", (dir() / "sshd.log").string()};
        if (!options_.test_account_password.empty() || !options_.namespace_setup.empty() ||
            options_.private_system) {
            std::vector<std::string> front{kUnshare,  "--mount", "--propagation",
                                           "private", "/bin/sh", "-c"};
            std::string script;
            if (options_.private_system)
                script = "/bin/sh " + shell_quote((dir() / "private_system.sh").string()) + " 2>" +
                         shell_quote((dir() / "private_system.log").string()) + " || exit 96; ";
            if (!options_.namespace_setup.empty())
                script += "{ " + options_.namespace_setup + "; } || exit 96; ";
            if (!options_.test_account_password.empty()) {
                const fs::path accounts = dir() / "accounts";
                script += kBindAccounts;
                front.push_back(script);
                front.insert(front.end(),
                             {"sh", (accounts / "passwd").string(), (accounts / "shadow").string(),
                              (accounts / "group").string()});
            } else {
                script += "exec \"$@\"";
                front.push_back(script);
                front.push_back("sh");
            }
            args.insert(args.begin(), front.begin(), front.end());
        }
        args.insert(args.begin(), options_.run_in.begin(), options_.run_in.end());
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const std::size_t log_start = log().size();
        // unshare and the shell exec in turn, so pid_ ends up being sshd itself.
        const int rc = ::posix_spawn(&pid_, argp[0], &fa, &attr, argp.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0)
            throw std::runtime_error(std::string("cannot start sshd: ") + std::strerror(rc));

        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        bool exited = false;
        // A port that answers is not proof: when another test's listener took the port first,
        // this sshd fails to bind and the connect reaches that listener. Only this server's own
        // log line since this start says the port is its.
        const std::string listening = "Server listening on " + options_.listen_address + " port " +
                                      std::to_string(port_) + ".";
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;  // most likely the port was taken in the meantime
                pid_ = -1;
                break;
            }
            if (log().find(listening, log_start) == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (wait_for_port(options_.listen_address, port_, 50)) {
                write_file(known_hosts_, "[" + host() + "]:" + std::to_string(port_) + " " +
                                             read_file(dir() / "hostkey.pub"));
                return;
            }
        }
        if (!exited) stop();
    }
    throw std::runtime_error("sshd did not start: " + log());
}

void Sshd::restart_with_new_host_key() {
    stop();
    fs::remove(dir() / "hostkey");
    fs::remove(dir() / "hostkey.pub");
    keygen(dir() / "hostkey", "");
    fixed_port_ = port_;
    start();
}

namespace {

// The parent and the state letter of a process, from /proc/<pid>/stat (the command name in
// parentheses may hold spaces and parentheses, so the fields after the last ')' are read).
struct ProcStat {
    pid_t parent = 0;
    char state = '?';
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat stat;
    if (!(rest >> stat.state >> stat.parent)) return std::nullopt;
    return stat;
}

}  // namespace

std::size_t Sshd::drop_connections() {
    if (pid_ <= 0) throw std::runtime_error("drop_connections: the server is not running");
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (auto stat = proc_stat(pid)) children.emplace(stat->parent, pid);
    }
    // Every descendant of the listener, found before any is killed: once a connection's sshd has
    // gone, what ran under it belongs to another parent.
    std::vector<pid_t> doomed;
    std::vector<pid_t> todo{pid_};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            doomed.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    for (const pid_t pid : doomed)
        ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t pid : doomed) {
        // Gone, or a zombie whose parent has not reaped it yet: either way it holds no socket.
        for (;;) {
            const auto stat = proc_stat(pid);
            if (!stat || stat->state == 'Z' || stat->state == 'X') break;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("drop_connections: process " + std::to_string(pid) +
                                         " did not end");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return doomed.size();
}

void Sshd::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string Sshd::extra_config() const {
    std::string lines;
    for (const auto& line : options_.extra_config)
        lines += line + "\n";
    return lines;
}

bool Sshd::remote_process_running(const std::string& pattern) const {
    auto args = ssh_args();
    // pgrep never lists itself, and the login shell runs it in its own place (one command), so
    // only the server's other processes can match.
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", destination(),
                             "pgrep -f -- " + shell_quote(pattern)});
    const auto r = run_process(args);
    if (r.exit_code == 0) return true;
    if (r.exit_code == 1) return false;
    throw std::runtime_error("the remote process probe failed: " + r.err);
}

std::string Sshd::log() const {
    std::error_code ec;
    if (!fs::exists(dir() / "sshd.log", ec)) return {};
    return read_file(dir() / "sshd.log");
}

std::string Sshd::private_system_setup() const {
    const std::string d = shell_quote(dir().string());
    const std::string first = std::to_string(uid_base_);
    const std::string last = std::to_string(uid_base_ + kUidRange - 1);
    std::string s = "set -e\nD=" + d + "\n";
    // Copies first: mounting over /etc hides what is bind-mounted into it (hosts, resolv.conf).
    s += "rm -rf \"$D/etc-copy\" \"$D/backups-copy\"\n"
         "cp -a /etc/. \"$D/etc-copy\"\n"
         "mkdir -p /var/backups \"$D/backups-copy\"\n"
         "cp -a /var/backups/. \"$D/backups-copy\"\n"
         "mount -t tmpfs -o mode=755 klv-etc /etc\n"
         "cp -a \"$D/etc-copy/.\" /etc/\n"
         "mount -t tmpfs -o mode=755 klv-backups /var/backups\n"
         "cp -a \"$D/backups-copy/.\" /var/backups/\n"
         "rm -rf \"$D/etc-copy\" \"$D/backups-copy\"\n"
         "mount -t tmpfs -o mode=755 klv-home /home\n"
         "mount -t tmpfs -o mode=700 klv-root /root\n";
    if (!options_.system_shell.empty())
        s += "mount --bind " + shell_quote(options_.system_shell) + " /bin/sh\n";
    s += "sed -i -e '/^[[:space:]]*[UG]ID_M[IA][NX][[:space:]]/d' /etc/login.defs\n"
         "printf 'UID_MIN " +
         first + "\\nUID_MAX " + last + "\\nGID_MIN " + first + "\\nGID_MAX " + last +
         "\\n' >>/etc/login.defs\n"
         "mkdir -p /etc/ssh\n"
         "cp \"$D/sshd_config\" /etc/ssh/sshd_config\n"
         "for u in klvadmin klvplain; do\n"
         "  useradd -m -s /bin/sh \"$u\"\n"
         "  usermod -p '*' \"$u\"\n"
         "done\n"
         "printf 'klvadmin ALL=(ALL:ALL) NOPASSWD: ALL\\n' >/etc/sudoers.d/klvadmin-login\n"
         "chmod 440 /etc/sudoers.d/klvadmin-login\n"
         "for h in /root /home/klvadmin /home/klvplain; do\n"
         "  mkdir -p \"$h/.ssh\"\n"
         "  cp \"$D/userkey.pub\" \"$h/.ssh/authorized_keys\"\n"
         "  chown -R \"$(stat -c %u:%g \"$h\")\" \"$h/.ssh\"\n"
         "done\n";
    return s;
}

std::vector<std::string> Sshd::ssh_args() const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port_),
            "-i",
            user_key_.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "UserKnownHostsFile=" + known_hosts_.string(),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "ConnectTimeout=20",
            "-o",
            "LogLevel=ERROR"};
}

}  // namespace klv::test
