// The update site of the Updates screen's window test: the fake service on loopback TLS serving a
// stable manifest that announces `version` and the signed build `file` (sent in pieces, so that
// the page sees progress). It writes the automation file named by argv[1] ({stable_url, beta_url,
// public_key_pem, trust_roots_pem}), prints one JSON line with its origin, then takes input lines:
// "release" lets the stalled first download go, "requests" prints one JSON line of the paths
// asked for. It stops when its input closes.
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/fake_account_service.hpp"
#include "updates/app_update_install.hpp"
#include "vault_crypto/primitives.hpp"

int main(int argc, char** argv) {
    using namespace klv;
    if (argc != 4) {
        std::cerr << "usage: klv_update_peer <automation file> <version> <file>\n";
        return 2;
    }
    const std::string version = argv[2];
    std::ifstream in(argv[3], std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    vault_crypto::Key32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(0x40 + i);
    std::string message(app_update::kSignatureLabel);
    message += version;
    message.push_back('\0');
    message += app_update::kTarget;
    message.push_back('\0');
    message += file;
    const auto signature = vault_crypto::ed25519_sign(seed, vault_crypto::bytes_of(message));
    const auto pub = vault_crypto::ed25519_public_from_seed(seed);
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pub.begin(), pub.end());
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" +
                            base64::encode(der.data(), der.size(), true) +
                            "\n-----END PUBLIC KEY-----\n";

    test::FakeAccountService fake;
    const std::string manifest =
        nlohmann::json{
            {"version", version},
            {"notes", "Faster <b>terminals</b>."},
            {"pub_date", "2026-12-20"},
            {"platforms",
             {{std::string(app_update::kTarget),
               {{"url", fake.origin() + "/downloads/kelvantrim/Kelvantrim.AppImage"},
                {"signature", base64::encode(signature.data(), signature.size(), true)}}}}}}
            .dump();
    fake.on("GET", "/downloads/kelvantrim/latest.json",
            [manifest](const auto&) { return test::ScriptedReply{.body = manifest}; });
    // The first download stalls after its head until "release", so that the page shows its
    // progress and can cancel it; later ones are sent whole.
    auto served = std::make_shared<std::atomic<int>>(0);
    fake.on("GET", "/downloads/kelvantrim/Kelvantrim.AppImage", [file, served](const auto&) {
        test::ScriptedReply reply{
            .body = file, .content_type = "application/octet-stream", .chunk_size = 32768};
        if (served->fetch_add(1) == 0) {
            reply.chunk_size = 0;
            reply.announced_length = file.size();
            reply.hold_body = true;
        }
        return reply;
    });
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"stable_url", fake.origin() + "/downloads/kelvantrim/latest.json"},
                              {"beta_url", ""},
                              {"public_key_pem", pem},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"origin", fake.origin()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") {
            fake.release();
            std::cout << nlohmann::json{{"done", line}}.dump() << std::endl;
        } else if (line == "requests") {
            auto list = nlohmann::json::array();
            for (const auto& r : fake.requests())
                list.push_back(r.path);
            std::cout << nlohmann::json{{"requests", list}}.dump() << std::endl;
        }
    }
    return 0;
}
