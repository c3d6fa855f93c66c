#pragma once
// The MCP protocol layer's messages: JSON-RPC 2.0 requests, notifications, results and errors,
// read from one message's text and written as compact JSON. Both sides of MCP use it (the client
// of outside servers and a server of our own), so nothing here knows which side it serves.
//
// Every message is read with the record layer's text reader (128 levels at most, a member given
// twice refused), never with nlohmann::json::parse, whose recursion a hostile peer could drive
// into a stack overflow. One message is at most kMaxMessageBytes on the wire.
//
// Module klv_mcp_protocol (src/ai/mcp/protocol/): the MCP protocol layer of our own, shared by the
// client of outside servers and a server of ours: JSON-RPC 2.0 messages
// (`mcp_protocol::read_message` through the record layer's text reader, 128 levels; ids kept as
// given; the compact writers), the newline framing of standard I/O (`LineReader`) and the
// `text/event-stream` reader (`EventStreamReader`: data lines joined, `id`/`event`/`retry`,
// comments and the empty priming event skipped); one message is at most 16 MiB ("the MCP server
// sent a message larger than 16 MiB").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace klv::mcp_protocol {

inline constexpr std::size_t kMaxMessageBytes = 16u * 1024 * 1024;
inline constexpr std::string_view kTooLargeText =
    "the MCP server sent a message larger than 16 MiB";

// JSON-RPC error codes this layer answers with.
inline constexpr int kMethodNotFound = -32601;

enum class Kind { request, notification, result, error };

struct Message {
    Kind kind = Kind::notification;
    nlohmann::json id;   // requests, results and errors: kept exactly as given (number or string)
    std::string method;  // requests and notifications
    nlohmann::json params;  // requests and notifications; null when absent
    nlohmann::json result;  // results
    int error_code = 0;     // errors
    std::string error_message;
    nlohmann::json error_data;
};

// One message from its text. A batch (an array) is refused: no MCP revision this layer speaks
// sends one.
Result<Message> read_message(std::string_view text);

// The compact text of each kind of message.
std::string request_text(const nlohmann::json& id, std::string_view method,
                         const nlohmann::json& params);
std::string notification_text(std::string_view method, const nlohmann::json& params);
std::string result_text(const nlohmann::json& id, const nlohmann::json& result);
std::string error_text(const nlohmann::json& id, int code, std::string_view message);

}  // namespace klv::mcp_protocol
