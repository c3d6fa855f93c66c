#pragma once
// One client session with an outside MCP server: the server started as a child process that
// speaks MCP on its standard input and output, or reached over the streamable HTTP transport;
// the `initialize` handshake; requests with their own deadlines; and the close. Every command
// opens its own session and closes it before it answers; nothing is pooled.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/mcp/records.hpp"
#include "ai/mcp/registry.hpp"

namespace klv::mcp_client {

using Deadline = std::chrono::steady_clock::time_point;

struct Limits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds discover{10'000};
    std::chrono::milliseconds request{45'000};
    std::chrono::milliseconds catalogue{60'000};
    std::chrono::milliseconds close{3'000};
};
Limits limits();

// The handshake plan: the discover start-up's versions and the classic handshake's version. This
// layer has no discover start-up and goes straight to `initialize` with the fallback.
struct LifecycleMode {
    std::vector<std::string> preferred_versions;
    std::string fallback_version;
    std::chrono::milliseconds discover_window{};
};
LifecycleMode lifecycle();

// The protocol versions an `initialize` answer may name.
bool is_spoken_version(std::string_view version);

// Why a request gave no result: its deadline passed first, or it failed (an error answer, an
// answer of the wrong form, the connection ended), with the failure's description.
struct RequestFailure {
    bool timed_out = false;
    std::string description;
};

class Transport;

class McpClientSession {
  public:
    explicit McpClientSession(std::unique_ptr<Transport> transport);
    ~McpClientSession();  // releases the transport: a child still running is killed
    McpClientSession(const McpClientSession&) = delete;
    McpClientSession& operator=(const McpClientSession&) = delete;

    // Sends one request and waits for its answer until `deadline`; a request abandoned there
    // is cancelled with the server (`notifications/cancelled`).
    std::expected<nlohmann::json, RequestFailure> request(std::string_view method,
                                                          nlohmann::json params, Deadline deadline);
    // The server's answer to `initialize` (taken over once by the catalogue).
    std::optional<nlohmann::json> take_handshake();
    const std::string& protocol_version() const { return protocol_version_; }

    // Runs the handshake; used by connect.
    std::expected<void, RequestFailure> handshake(Deadline deadline);
    // Closes within the close limit and releases; used by close_service.
    void close();

  private:
    std::unique_ptr<Transport> transport_;
    std::optional<nlohmann::json> handshake_;
    std::string protocol_version_;
    std::int64_t next_id_ = 0;
};

Outcome<std::unique_ptr<McpClientSession>> connect(const McpServerProfile& profile,
                                                   const McpSecrets& secrets);
void close_service(std::unique_ptr<McpClientSession> session);

DomainError remote(const RequestFailure& failure);
DomainError remote(std::string_view description);

namespace testing {
void set_limits(Limits limits);
// The process ids of the stdio children of every live session (for the tests of no child left).
std::vector<int> live_children();
}  // namespace testing

}  // namespace klv::mcp_client
