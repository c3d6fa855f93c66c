// The language-model provider of the AI window test, which is a Python script and cannot use the
// C++ fake directly: the fake provider's OpenAI-compatible route over http and its Anthropic route
// over TLS. It writes the automation file named by argv[1] ({anthropic_origin,
// trust_roots_pem}), prints one JSON line with the OpenAI-compatible endpoint and the Anthropic
// origin, then takes input lines: "script <json>" queues one answer ({"status", "body",
// "content_type"}), "requests" prints one JSON line with the requests seen (method, path,
// headers, body), "clear" forgets them and the queued answers. It stops when its input closes.
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_ai_provider.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: klv_ai_provider_peer <automation file>\n";
        return 2;
    }
    klv::test::FakeAiProvider fake;
    {
        std::ofstream out(argv[1]);
        out << nlohmann::json{{"anthropic_origin", fake.anthropic_origin()},
                              {"trust_roots_pem", fake.ca().ca_pem()}}
                   .dump();
    }
    std::cout << nlohmann::json{{"openai_endpoint", fake.openai_endpoint()},
                                {"anthropic_origin", fake.anthropic_origin()}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("script ")) {
            auto v = nlohmann::json::parse(line.substr(7), nullptr, false);
            if (!v.is_object()) {
                std::cout << "{\"error\":\"unreadable script\"}" << std::endl;
                continue;
            }
            fake.script({.status = v.value("status", 200),
                         .body = v.value("body", std::string()),
                         .content_type = v.value("content_type", std::string("application/json"))});
            std::cout << "{\"ok\":true}" << std::endl;
        } else if (line == "requests") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& r : fake.requests()) {
                nlohmann::json headers = nlohmann::json::object();
                for (const auto& [name, value] : r.headers)
                    headers[name] = value;
                list.push_back({{"method", r.method},
                                {"path", r.path},
                                {"headers", headers},
                                {"body", r.body}});
            }
            std::cout << nlohmann::json{{"requests", list}}.dump() << std::endl;
        } else if (line == "clear") {
            fake.clear();
            std::cout << "{\"ok\":true}" << std::endl;
        }
    }
    return 0;
}
