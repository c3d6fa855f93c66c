#pragma once
// The account service's Connect side for tests: a Node program (connect_service/
// connect_service.mjs, on the `ws` package) serving HTTPS on 127.0.0.1 at a free port with the
// leaf of a TestCa, written to files in a private folder before it starts. Control lines go to
// its standard input, each answered by one JSON line; it stops when its input closes.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace klv::test {

class ConnectService {
  public:
    explicit ConnectService(const TestCa& ca);
    ~ConnectService();
    ConnectService(const ConnectService&) = delete;
    ConnectService& operator=(const ConnectService&) = delete;

    const std::string& origin() const { return origin_; }  // "https://127.0.0.1:<port>"
    std::uint16_t port() const { return port_; }
    // "wss://<host>:<port>/v1/connect/relay"
    std::string relay_url(const std::string& host = "127.0.0.1") const;

    // One control line and its answer.
    nlohmann::json command(const nlohmann::json& line);
    void relay_session(const std::string& session, const std::string& token);
    void relay_mode(const std::string& session, nlohmann::json mode);
    nlohmann::json requests();  // [{"target", "headers"}]
    nlohmann::json counts();    // {session: {"host_to_viewer"|"viewer_to_host": {messages, bytes}}}

  private:
    std::string read_line();

    TempDir dir_;
    pid_t pid_ = -1;
    int in_ = -1;   // its standard input
    int out_ = -1;  // its standard output
    std::string buffered_;
    std::string origin_;
    std::uint16_t port_ = 0;
};

}  // namespace klv::test
