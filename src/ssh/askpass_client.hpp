#pragma once
// The askpass client: the role the executable plays when `ssh` runs it as its askpass program
// for a run that the desktop application started. It relays the prompt to the application's
// broker over the private Unix socket named in the environment and prints the answer.
//
// The client trusts the socket only when its path has the broker's exact shape and its folder is
// private to this user; every failure ends silently with exit code 1 so that nothing an attacker
// controls is echoed back to `ssh`.

#include <string_view>

namespace klv::askpass {

inline constexpr const char* kEndpointVar = "KELVANTRIM_ASKPASS_ENDPOINT";
inline constexpr const char* kTokenVar = "KELVANTRIM_ASKPASS_TOKEN";
inline constexpr const char* kPromptKindVar = "SSH_ASKPASS_PROMPT";

inline constexpr std::size_t kMaxTokenBytes = 127;
// The reply is read until a newline or until the buffer holds more than this many bytes.
inline constexpr std::size_t kMaxReplyBytes = 4097;

// True when both variables are present (any value): `main` then runs the client.
bool client_requested();

// Whether the endpoint has the shape of a broker socket: ".../klv-ap-<24 hex>/s" directly in one
// of the socket bases. Only the text is examined.
bool endpoint_shape_ok(std::string_view endpoint);

// Runs the client with the process arguments and returns the exit code (0 answered, 1 otherwise).
int run_client(int argc, char** argv);

}  // namespace klv::askpass
