#include "support/test_ca.hpp"

#include "account/http/http.hpp"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace klv::test {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* subject_key, const char* common_name, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, subject_key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

}  // namespace

TestCa::TestCa() {
    ca_key_ = new_key();
    ca_cert_ = new_cert(ca_key_, "Kelvantrim test CA", 1);
    X509_set_issuer_name(ca_cert_, X509_get_subject_name(ca_cert_));
    add_ext(ca_cert_, ca_cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca_cert_, ca_cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca_cert_, ca_cert_, NID_subject_key_identifier, "hash");
    if (!X509_sign(ca_cert_, ca_key_, EVP_sha256())) throw std::runtime_error("CA signing failed");

    leaf_key_ = new_key();
    leaf_cert_ = new_cert(leaf_key_, "localhost", 2);
    X509_set_issuer_name(leaf_cert_, X509_get_subject_name(ca_cert_));
    add_ext(leaf_cert_, ca_cert_, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf_cert_, ca_cert_, NID_key_usage, "critical,digitalSignature");
    add_ext(leaf_cert_, ca_cert_, NID_ext_key_usage, "serverAuth");
    add_ext(leaf_cert_, ca_cert_, NID_authority_key_identifier, "keyid");
    add_ext(leaf_cert_, ca_cert_, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    if (!X509_sign(leaf_cert_, ca_key_, EVP_sha256()))
        throw std::runtime_error("leaf signing failed");

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_cert_);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    ca_pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
}

TestCa::~TestCa() {
    X509_free(leaf_cert_);
    EVP_PKEY_free(leaf_key_);
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

TrustedRoots::TrustedRoots(const std::string& pem) {
    http::testing::set_trust_roots(pem);
}
TrustedRoots::~TrustedRoots() {
    http::testing::set_trust_roots(std::nullopt);
}

}  // namespace klv::test
