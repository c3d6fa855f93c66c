#pragma once
// The two transports of a client session, behind one interface (internal to the MCP client).

#include <memory>
#include <string>

#include "ai/mcp/records.hpp"
#include "ai/mcp/session.hpp"

namespace klv::mcp_client {

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends a request's text and waits for the answer with this id until the deadline; gives
    // the answer's result, or the failure (an error answer is one).
    virtual std::expected<nlohmann::json, RequestFailure> exchange(std::int64_t id,
                                                                   const std::string& text,
                                                                   Deadline deadline) = 0;
    // Sends a notification, waiting at most until the deadline; failures are ignored.
    virtual void notify(const std::string& text, Deadline deadline) = 0;
    // After the handshake: the agreed protocol version (HTTP sends it on later requests).
    virtual void agreed(const std::string& version) { (void)version; }
    // Ends the session gracefully within the deadline, then releases everything.
    virtual void close(Deadline deadline) = 0;
    // Releases everything at once (kills a child still running).
    virtual void release() = 0;
};

Outcome<std::unique_ptr<Transport>> start_stdio(const McpServerProfile& profile,
                                                const McpSecrets& secrets);
Outcome<std::unique_ptr<Transport>> start_http(const McpServerProfile& profile,
                                               const McpSecrets& secrets);

}  // namespace klv::mcp_client
