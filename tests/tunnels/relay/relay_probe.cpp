// The relay role with a file in place of the OS keyring, so that the tests can run it as a real
// ProxyCommand against real proxies: the password for every reference is the content of the
// file named by KLV_TEST_PROXY_PASSWORD_FILE (no file: no password stored). Each lookup's
// reference is appended to KLV_TEST_PROXY_REFS_FILE when that is set.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tunnels/relay/proxy_relay.hpp"

int main(int argc, char** argv) {
    const auto lookup = [](std::string_view reference) -> klv::Result<std::optional<std::string>> {
        if (const char* refs = std::getenv("KLV_TEST_PROXY_REFS_FILE"))
            std::ofstream(refs, std::ios::app) << reference << "\n";
        const char* file = std::getenv("KLV_TEST_PROXY_PASSWORD_FILE");
        if (file == nullptr) return std::nullopt;
        std::ifstream in(file);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    if (const auto code = klv::proxy_tunnel::run_if_requested(argc, argv, lookup)) return *code;
    return 3;
}
