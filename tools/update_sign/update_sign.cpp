// Signs an AppImage build for the update site and writes the manifest that announces it.
//
// usage: klv_update_sign <seed file> <version> <file> <url> [notes] [pub_date]
//   <seed file>  64 hexadecimal digits: the 32-byte Ed25519 seed of the release key
// Writes the manifest JSON to standard output and the public key (PEM) to standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "updates/app_update_install.hpp"
#include "vault_crypto/primitives.hpp"

namespace {

bool read_seed(const char* path, klv::vault_crypto::Key32& seed) {
    std::ifstream in(path);
    std::string hex;
    in >> hex;
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
        seed[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace klv;
    if (argc < 5 || argc > 7) {
        std::cerr
            << "usage: klv_update_sign <seed file> <version> <file> <url> [notes] [pub_date]\n";
        return 2;
    }
    vault_crypto::Key32 seed{};
    if (!read_seed(argv[1], seed)) {
        std::cerr << "klv_update_sign: the seed file must hold 64 hexadecimal digits\n";
        return 1;
    }
    if (auto v = app_update::SemVer::parse(argv[2]); !v) {
        std::cerr << "klv_update_sign: " << v.error() << "\n";
        return 1;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::cerr << "klv_update_sign: cannot read " << argv[3] << "\n";
        return 1;
    }
    std::string message(app_update::kSignatureLabel);
    message += argv[2];
    message.push_back('\0');
    message += app_update::kTarget;
    message.push_back('\0');
    message.append(std::istreambuf_iterator<char>(in), {});
    const auto signature = vault_crypto::ed25519_sign(seed, vault_crypto::bytes_of(message));
    nlohmann::ordered_json manifest;
    manifest["version"] = argv[2];
    if (argc > 5) manifest["notes"] = argv[5];
    if (argc > 6) manifest["pub_date"] = argv[6];
    manifest["platforms"][std::string(app_update::kTarget)] = {
        {"url", argv[4]}, {"signature", base64::encode(signature.data(), signature.size(), true)}};
    std::cout << manifest.dump(2) << "\n";
    // The public half in the form the build setting takes (SubjectPublicKeyInfo PEM).
    const auto pub = vault_crypto::ed25519_public_from_seed(seed);
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pub.begin(), pub.end());
    std::cerr << "-----BEGIN PUBLIC KEY-----\n"
              << base64::encode(der.data(), der.size(), true) << "\n-----END PUBLIC KEY-----\n";
    return 0;
}
