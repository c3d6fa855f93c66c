#pragma once
// Real FTP servers on 127.0.0.1 for the FTP tests, each on a free port with a private folder and
// stopped by its process group:
// - Vsftpd: anonymous login with uploads and changes allowed below the writable folder "pub"
//   (vsftpd refuses a writable chroot root), no MLSD; with `tls` it forces explicit TLS with a
//   leaf of a fresh TestCa, whose CA file curl trusts through CURL_CA_BUNDLE.
// - PyFtpd: pyftpdlib with the handler of tests/ui/ftp_peer.py: one account, no TLS (AUTH is
//   answered with 500), RNTO onto an existing file refused with 550, every command logged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace klv::test {

class TestCa;

class Vsftpd {
  public:
    explicit Vsftpd(bool tls);
    ~Vsftpd();
    Vsftpd(const Vsftpd&) = delete;
    Vsftpd& operator=(const Vsftpd&) = delete;

    std::uint16_t port() const { return port_; }
    // The anonymous root; "pub" inside it is writable.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path pub() const { return root_ / "pub"; }
    // The CA file to trust (TLS only).
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<TestCa> ca_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct PyFtpdOptions {
    std::string user = "klv";
    std::string password = "secret";
    bool refuse_mlsd = false;
    std::vector<std::string> refuse_rnto;  // names whose RNTO always fails with 550
};

class PyFtpd {
  public:
    explicit PyFtpd(PyFtpdOptions options = {});
    ~PyFtpd();
    PyFtpd(const PyFtpd&) = delete;
    PyFtpd& operator=(const PyFtpd&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }
    // The commands received so far, one a line.
    std::vector<std::string> commands() const;

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// An FTP server of the tests' own (tests/files/access/hostile_ftp_peer.py) that misbehaves in
// one way: "slow" sends 2 bytes a second, "endless" never ends a listing, "lying" answers SIZE 5
// and sends `bytes`, "badnames" lists names that cannot be shown. No TLS; any login works.
class HostileFtpd {
  public:
    explicit HostileFtpd(const std::string& mode, std::uint64_t bytes = 3 << 20);
    ~HostileFtpd();
    HostileFtpd(const HostileFtpd&) = delete;
    HostileFtpd& operator=(const HostileFtpd&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Whether the peers can run here (vsftpd, pyftpdlib, root); the reason when not.
std::string ftp_peers_unavailable();

}  // namespace klv::test
