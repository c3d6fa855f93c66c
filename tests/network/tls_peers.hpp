#pragma once
// TLS and HTTP peers of the check tests on free loopback ports: certificates made in memory
// (a private authority's leaves with a chosen end, self-signed ones, version 1 ones), written as
// PEM files, served by `openssl s_server`; and a small Python HTTP server with a redirect, a page
// holding "ready", a body larger than 1 MiB with its text at the end, invalid UTF-8 and a log of
// the paths it was asked for.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

inline std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

// A certificate with its key; issued by `issuer` (self-signed without one), ending
// `end_seconds` from now.
class Cert {
  public:
    Cert(const std::string& cn, long end_seconds, const Cert* issuer = nullptr, bool ca = false,
         const std::string& san = "IP:127.0.0.1,IP:::1,DNS:localhost") {
        key_ = EVP_EC_gen("P-256");
        if (!key_) throw std::runtime_error("key generation failed");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), ++serial());
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3 * 24 * 3600L);
        X509_gmtime_adj(X509_getm_notAfter(cert_), end_seconds);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509* signer = issuer ? issuer->cert_ : cert_;
        X509_set_issuer_name(cert_, X509_get_subject_name(signer));
        if (ca) {
            ext(signer, NID_basic_constraints, "critical,CA:TRUE");
            ext(signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            ext(signer, NID_basic_constraints, "critical,CA:FALSE");
            ext(signer, NID_ext_key_usage, "serverAuth");
            ext(signer, NID_subject_alt_name, san.c_str());
        }
        ext(signer, NID_subject_key_identifier, "hash");
        if (!X509_sign(cert_, issuer ? issuer->key_ : key_, EVP_sha256()))
            throw std::runtime_error("signing failed");
    }
    ~Cert() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    std::string pem() const { return pem_of(cert_); }
    std::string key_pem() const { return pem_of(key_); }
    // notAfter in milliseconds since the epoch.
    std::int64_t not_after_ms() const {
        std::tm t{};
        ASN1_TIME_to_tm(X509_get0_notAfter(cert_), &t);
        return static_cast<std::int64_t>(timegm(&t)) * 1000;
    }

  private:
    static long& serial() {
        static long s = 100;
        return s;
    }
    void ext(X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!e) throw std::runtime_error("extension failed");
        X509_add_ext(cert_, e, -1);
        X509_EXTENSION_free(e);
    }
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// A background program in its own process group, killed and reaped when dropped.
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& argv) : pid_(spawn_in_group(argv, {})) {
        if (pid_ <= 0) throw std::runtime_error("could not start " + argv.front());
    }
    ~Peer() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

  private:
    int pid_;
};

// `openssl s_server` with `cert` on 127.0.0.1 (or ::1) at a free port.
class TlsServer {
  public:
    TlsServer(const Cert& cert, std::vector<std::string> extra = {"-www"}, bool v6 = false,
              const Cert* chain = nullptr)
        : port_(free_port()) {
        write_file(dir_ / "cert.pem", cert.pem() + (chain ? chain->pem() : ""), 0600);
        write_file(dir_ / "key.pem", cert.key_pem(), 0600);
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-quiet",
                                         "-accept",
                                         (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_),
                                         "-cert",
                                         (dir_ / "cert.pem").string(),
                                         "-key",
                                         (dir_ / "key.pem").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<Peer>(argv);
        if (!v6 && !wait_for_port(port_, 20'000))
            throw std::runtime_error("s_server did not start");
        if (v6 && !eventually([&] { return connects_v6(); }, std::chrono::seconds(20)))
            throw std::runtime_error("s_server did not start on ::1");
    }
    std::uint16_t port() const { return port_; }

  private:
    bool connects_v6() const {
        return run_process({"/bin/bash", "-c", "exec 3<>/dev/tcp/::1/" + std::to_string(port_)})
                   .exit_code == 0;
    }
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// The Python HTTP peer: "/" and "/ready" answer 200 with "ready", "/moved" 301 to "/target",
// "/big" a body of 1 MiB + 10 bytes ending in "ready", "/bad-utf8" invalid UTF-8 then "ready";
// and two that misbehave: "/flood" a status line followed by a million header lines, "/interim"
// "100 Continue" replies without end. With `tls`, it speaks HTTPS with that certificate.
// Every path asked for is appended to log().
class HttpServer {
  public:
    explicit HttpServer(const Cert* tls = nullptr) : https_(tls != nullptr), port_(free_port()) {
        write_file(dir_ / "server.py", R"PY(
import http.server, ssl, sys
port, log = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self, body):
        with open(log, "a") as f: f.write(self.command + " " + self.path + "\n")
        try:
            if self.path == "/flood":
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                for _ in range(1000): self.wfile.write(b"X-Flood: line\r\n" * 1000)
                self.wfile.write(b"\r\n"); return
            if self.path == "/interim":
                while True: self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError): return
        if self.path == "/moved":
            self.send_response(301); self.send_header("Location", "/target")
            self.send_header("Content-Length", "0"); self.end_headers(); return
        if self.path == "/big": data = b"x" * (1024 * 1024 + 5) + b"ready"
        elif self.path == "/bad-utf8": data = b"\xff\xfe ready"
        else: data = b"ready"
        self.send_response(200); self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(data)
    def do_GET(self): self.answer(True)
    def do_HEAD(self): self.answer(False)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY",
                   0600);
        std::vector<std::string> argv = {"/usr/bin/python3", (dir_ / "server.py").string(),
                                         std::to_string(port_), log_path()};
        if (tls) {
            write_file(dir_ / "cert.pem", tls->pem(), 0600);
            write_file(dir_ / "key.pem", tls->key_pem(), 0600);
            argv.insert(argv.end(), {(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()});
        }
        peer_ = std::make_unique<Peer>(argv);
        if (!wait_for_port(port_, 20'000)) throw std::runtime_error("http server did not start");
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return (https_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) +
               path;
    }
    std::string log() const {
        return std::filesystem::exists(log_path()) ? read_file(log_path()) : std::string();
    }

  private:
    std::string log_path() const { return (dir_ / "requests.log").string(); }
    TempDir dir_;
    bool https_;
    std::uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

// A proxy in front of 127.0.0.1:`target` that passes what the client sends at once and what the
// target answers one byte every `seconds_per_byte`: a TLS server whose handshake drips.
class DripProxy {
  public:
    DripProxy(std::uint16_t target, double seconds_per_byte) : port_(free_port()) {
        write_file(dir_ / "drip.py", R"PY(
import socket, sys, threading, time
port, target, gap = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def pump(src, dst, drip):
    try:
        while True:
            data = src.recv(1 if drip else 65536)
            if not data: break
            dst.sendall(data)
            if drip: time.sleep(gap)
    except OSError: pass
    for s in (src, dst):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
listener = socket.socket(); listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port)); listener.listen(16)
while True:
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, server, False), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, True), daemon=True).start()
)PY",
                   0600);
        peer_ = std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/python3", (dir_ / "drip.py").string(), std::to_string(port_),
            std::to_string(target), std::to_string(seconds_per_byte)});
        if (!wait_for_port(port_, 20'000)) throw std::runtime_error("drip proxy did not start");
    }
    std::uint16_t port() const { return port_; }

  private:
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<Peer> peer_;
};

}  // namespace klv::test
