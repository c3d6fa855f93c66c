#include "store/keyring/secret_service_peer.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace klv::test {
namespace {

std::unique_ptr<SecretServicePeer> g_peer;
GDBusConnection* g_bus = nullptr;

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

}  // namespace

SecretServicePeer::SecretServicePeer(Mode mode) {
    namespace fs = std::filesystem;
    for (const char* sub : {"run", "data", "config", "home"}) {
        fs::create_directories(dir_ / sub);
        ::chmod((dir_ / sub).c_str(), 0700);
    }
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    write_file(
        dir_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                      "--nofork", "--nopidfile"},
                     "");
    if (!wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(10)))
        throw std::runtime_error("the private dbus-daemon did not start");
    if (mode == Mode::Keyring) {
        keyring_pid_ = spawn(
            {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            "test-pass");
        const bool up = wait_until(
            [&] {
                auto r = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
                return r.exit_code == 0 && r.out.find("true") != std::string::npos;
            },
            std::chrono::seconds(15));
        if (!up) throw std::runtime_error("gnome-keyring-daemon did not register on the bus");
        // The login collection exists (and is the default one) once the unlock has run.
        wait_until(
            [&] {
                auto r = gdbus({"call", "--session", "--dest", "org.freedesktop.secrets",
                                "--object-path", "/org/freedesktop/secrets", "--method",
                                "org.freedesktop.Secret.Service.ReadAlias", "default"});
                return r.exit_code == 0 && r.out.find("/collection/login") != std::string::npos;
            },
            std::chrono::seconds(10));
    }
}

SecretServicePeer::~SecretServicePeer() {
    stop(keyring_pid_);
    stop(bus_pid_);
}

std::vector<std::string> SecretServicePeer::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_,
            "HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8"};
}

pid_t SecretServicePeer::spawn(const std::vector<std::string>& argv,
                               const std::string& stdin_data) {
    // Everything the child needs is prepared before fork: after it, only system calls.
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);
    const std::string log = (dir_ / "daemons.log").string();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in[0], 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    if (!stdin_data.empty()) {
        ssize_t ignored = ::write(in[1], stdin_data.data(), stdin_data.size());
        (void)ignored;
    }
    ::close(in[1]);
    return pid;
}

void SecretServicePeer::stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

ProcessResult SecretServicePeer::secret_tool(const std::vector<std::string>& args,
                                             const std::string& stdin_data) const {
    std::vector<std::string> argv{"/usr/bin/secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    options.stdin_data = stdin_data;
    options.timeout_seconds = 30;
    return run_process(argv, options);
}

ProcessResult SecretServicePeer::gdbus(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/gdbus"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    options.timeout_seconds = 30;
    return run_process(argv, options);
}

void SecretServicePeer::lock_login_collection() const {
    auto r = gdbus({"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/collection/login']"});
    if (r.exit_code != 0) throw std::runtime_error("could not lock the collection: " + r.err);
}

void SecretServiceEnvironment::SetUp() {
    g_peer = std::make_unique<SecretServicePeer>(mode_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_peer->address().c_str(), 1);
    // GDBus ends the process when its session bus goes away; the bus is stopped below while the
    // process still runs, so the shared connection must not take the process with it.
    GError* error = nullptr;
    // The reference is kept: the shared connection lives only as long as someone holds it.
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (g_bus != nullptr) {
        g_dbus_connection_set_exit_on_close(g_bus, FALSE);
    } else if (error != nullptr) {
        g_error_free(error);
    }
}

void SecretServiceEnvironment::TearDown() {
    g_peer.reset();
    if (g_bus != nullptr) g_object_unref(g_bus);
    g_bus = nullptr;
}

SecretServicePeer& SecretServiceEnvironment::peer() {
    if (!g_peer) throw std::logic_error("no Secret Service peer was started");
    return *g_peer;
}

}  // namespace klv::test
