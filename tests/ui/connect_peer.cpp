// The account service of the Connect window test, which is a Python script and cannot use the
// C++ fakes directly: the Connect service (Node, with signalling and the directory) as the one
// account origin, in front of the fake account service with its device flow and two accounts,
// to which it forwards every other path. It writes the automation file named by argv[1] ({origin,
// verifying_key_pem, trust_roots_pem}), prints one JSON line with the origin and the two user
// ids, then takes input lines, each answered by one JSON line: "codes" (the user codes of the
// sign-in starts), "approve-as <user id>" (the newest challenge), "learn" (tells the Connect
// service every bearer issued so far, with its account, e-mail and device, as a real service
// knows its own tokens), "close <user id> <code>" (closes that account's links with the code),
// "revoke <user id>" (the account's tokens stop working and its links close with 4401),
// "upgrades" (the signalling upgrades with their times in milliseconds), "lookups" (the targets
// of the directory lookups), "links" (the device ids linked now) and "messages" (every message
// the devices sent, with the sender and the time). It stops when its input
// closes.
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/connect_service.hpp"
#include "support/fake_account_service.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: klv_connect_peer <automation file>\n";
        return 2;
    }
    constexpr const char* kAnna = "5a1e0c3d-2b4f-4a6e-9c8d-7e6f5a4b3c2d";
    constexpr const char* kBo = "6b2f1d4e-3c5a-4b7f-8d9e-8f7a6b5c4d3e";
    klv::test::FakeAccountService fake;
    fake.enable_device_flow(600, 1);
    fake.add_account({.user_id = kAnna, .email = "anna@example.com"});
    fake.add_account({.user_id = kBo, .email = "bo@example.com"});
    klv::test::ConnectService front(fake.ca());
    front.command({{"cmd", "forward"}, {"origin", fake.origin()}, {"ca", fake.ca().ca_pem()}});
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"origin", front.origin()},
                              {"verifying_key_pem", fake.key().public_pem()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"origin", front.origin()}, {"anna", kAnna}, {"bo", kBo}}.dump()
              << std::endl;
    auto devices_of = [&](const std::string& user) {
        std::vector<klv::test::FakeAccountService::TokenHolder> out;
        for (auto& h : fake.token_holders())
            if (h.user_id == user) out.push_back(h);
        return out;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json answer = {{"done", line}};
        if (line == "codes") {
            answer = {{"codes", fake.user_codes()}};
        } else if (line.starts_with("approve-as ") && !fake.user_codes().empty()) {
            fake.approve(fake.user_codes().back(), line.substr(11));
        } else if (line == "learn") {
            nlohmann::json learned = nlohmann::json::array();
            for (const auto& h : fake.token_holders()) {
                front.command({{"cmd", "account"},
                               {"token", h.token},
                               {"account", h.user_id},
                               {"device_id", h.device_id},
                               {"device_name", h.device_name},
                               {"email", h.email}});
                learned.push_back({{"user", h.user_id}, {"device_name", h.device_name}});
            }
            answer = {{"learned", learned}};
        } else if (line.starts_with("close ")) {
            const auto space = line.find(' ', 6);
            const std::string user = line.substr(6, space - 6);
            const int code = std::stoi(line.substr(space + 1));
            nlohmann::json closed = nlohmann::json::array();
            for (const auto& h : devices_of(user))
                closed.push_back(
                    front.command({{"cmd", "close"}, {"device", h.device_id}, {"code", code}}));
            answer = {{"closed", closed}};
        } else if (line.starts_with("revoke ")) {
            for (const auto& h : devices_of(line.substr(7))) {
                fake.revoke(h.token);
                front.command({{"cmd", "revoke"}, {"token", h.token}});
            }
        } else if (line == "links" || line == "messages") {
            answer = front.command({{"cmd", line}});
        } else if (line == "upgrades" || line == "lookups") {
            const std::string prefix =
                line == "upgrades" ? "/v1/connect/signal" : "/v1/connect/lookup";
            nlohmann::json seen = nlohmann::json::array();
            for (const auto& r : front.requests())
                if (r["target"].get<std::string>().starts_with(prefix))
                    seen.push_back({{"target", r["target"]},
                                    {"at", r["at"]},
                                    {"authorization", r["headers"].value("authorization", "")}});
            answer = {{line, seen}};
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
