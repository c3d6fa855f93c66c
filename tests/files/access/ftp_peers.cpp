#include "files/access/ftp_peers.hpp"

#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/test_ca.hpp"

#ifndef KLV_FTP_PEER_SCRIPT
#error "KLV_FTP_PEER_SCRIPT must name tests/ui/ftp_peer.py"
#endif

namespace klv::test {

namespace fs = std::filesystem;

namespace {

void stop_group(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    fs::permissions(path, fs::perms(0600));
}

}  // namespace

std::string ftp_peers_unavailable() {
    if (::geteuid() != 0) return "the FTP peers need root (vsftpd chroots)";
    if (!fs::exists("/usr/sbin/vsftpd")) return "vsftpd is not installed";
    if (run_process({"/usr/bin/python3", "-c", "import pyftpdlib"}).exit_code != 0)
        return "python3-pyftpdlib is not installed";
    if (!::getpwnam("ftp")) return "there is no account ftp";
    return "";
}

Vsftpd::Vsftpd(bool tls) {
    root_ = dir_ / "root";
    fs::create_directories(root_ / "pub");
    fs::create_directories(dir_ / "empty");
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(root_, fs::perms(0755));
    const passwd* ftp = ::getpwnam("ftp");
    if (!ftp || ::chown((root_ / "pub").c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        throw std::runtime_error("cannot give pub to the account ftp");
    port_ = free_port();
    std::string conf = fmt::format(
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={}\nbackground=NO\n"
        "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\n"
        "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
        "no_anon_password=YES\nanon_root={}\nsecure_chroot_dir={}\npasv_enable=YES\n"
        "pasv_min_port=0\npasv_max_port=0\nseccomp_sandbox=NO\nxferlog_enable=NO\n"
        "dirmessage_enable=NO\nconnect_from_port_20=NO\nmax_per_ip=0\nmax_clients=0\n"
        "idle_session_timeout=120\n",
        port_, root_.string(), (dir_ / "empty").string());
    if (tls) {
        ca_ = std::make_unique<TestCa>();
        write_file(ca_file(), ca_->ca_pem());
        write_pem(dir_ / "cert.pem", ca_->leaf_cert(), nullptr);
        write_pem(dir_ / "key.pem", nullptr, ca_->leaf_key());
        conf += fmt::format(
            "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
            "force_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nssl_ciphers=HIGH\n"
            "rsa_cert_file={}\nrsa_private_key_file={}\n",
            (dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
    }
    write_file(dir_ / "vsftpd.conf", conf, 0600);
    pid_ = spawn_in_group({"/usr/sbin/vsftpd", (dir_ / "vsftpd.conf").string()}, {});
    if (pid_ <= 0 || !wait_for_port(port_, 10000)) throw std::runtime_error("vsftpd did not start");
}

Vsftpd::~Vsftpd() {
    stop_group(pid_);
}

PyFtpd::PyFtpd(PyFtpdOptions options) {
    root_ = dir_ / "root";
    fs::create_directories(root_);
    std::vector<std::string> argv{"/usr/bin/python3",
                                  KLV_FTP_PEER_SCRIPT,
                                  "--root",
                                  root_.string(),
                                  "--port-file",
                                  (dir_ / "port").string(),
                                  "--log",
                                  (dir_ / "commands.log").string(),
                                  "--user",
                                  options.user,
                                  "--password",
                                  options.password};
    if (options.refuse_mlsd) argv.push_back("--refuse-mlsd");
    for (const auto& name : options.refuse_rnto) {
        argv.push_back("--refuse-rnto");
        argv.push_back(name);
    }
    pid_ = spawn_in_group(argv, {});
    if (pid_ <= 0 ||
        !eventually([&] { return fs::exists(dir_ / "port"); }, std::chrono::seconds(15)))
        throw std::runtime_error("pyftpdlib did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
}

PyFtpd::~PyFtpd() {
    stop_group(pid_);
}

std::vector<std::string> PyFtpd::commands() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "commands.log");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

HostileFtpd::HostileFtpd(const std::string& mode, std::uint64_t bytes) {
    const std::vector<std::string> argv{"/usr/bin/python3", KLV_HOSTILE_FTP_PEER_SCRIPT,
                                        "--port-file",      (dir_ / "port").string(),
                                        "--mode",           mode,
                                        "--bytes",          std::to_string(bytes)};
    pid_ = spawn_in_group(argv, {});
    if (pid_ <= 0 ||
        !eventually([&] { return fs::exists(dir_ / "port"); }, std::chrono::seconds(15)))
        throw std::runtime_error("the hostile FTP peer did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir_ / "port")));
}

HostileFtpd::~HostileFtpd() {
    stop_group(pid_);
}

}  // namespace klv::test
