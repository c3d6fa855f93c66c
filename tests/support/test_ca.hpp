#pragma once
// A certificate authority for loopback TLS peers: a CA and one leaf certificate for 127.0.0.1,
// ::1 and localhost, made fresh in memory (EC P-256) for each instance.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace klv::test {

class TestCa {
  public:
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

    // The CA certificate (PEM): the trust root a client needs.
    const std::string& ca_pem() const { return ca_pem_; }
    // The leaf's certificate and key, for a server.
    X509* leaf_cert() const { return leaf_cert_; }
    EVP_PKEY* leaf_key() const { return leaf_key_; }

  private:
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* leaf_key_ = nullptr;
    X509* leaf_cert_ = nullptr;
    std::string ca_pem_;
};

// Installs a CA (PEM) as the HTTP client's trust roots in place of the system's while it lives.
class TrustedRoots {
  public:
    explicit TrustedRoots(const std::string& pem);
    TrustedRoots(const TrustedRoots&) = delete;
    TrustedRoots& operator=(const TrustedRoots&) = delete;
    ~TrustedRoots();
};

}  // namespace klv::test
