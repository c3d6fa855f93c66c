#pragma once
// The askpass wire format between the application's broker socket and the askpass client that
// `ssh` runs, and the folders in which the broker's private socket folders live.
//
// A request is one line: "<token> <kind> <prompt as lower-case hex>\n". A reply that begins
// with "+" carries the answer after it; anything else is a decline.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::askpass {

enum class RequestKind { Secret, Confirm, Notice };

// Prompts longer than this are cut (at a character boundary) before they are sent.
inline constexpr std::size_t kMaxPromptBytes = 1024;
// The longest answer the application sends back; longer ones, and answers holding a LF, are
// declined.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// The kind's word on the wire: "secret", "confirm" or "notice".
std::string_view kind_word(RequestKind kind);

// One request line, ending in "\n". The prompt must be valid UTF-8.
std::string encode_request(std::string_view token, RequestKind kind, std::string_view prompt);

// The answer of a reply that begins with "+" (without one trailing "\n"); nothing for a decline.
std::optional<std::string> decode_reply(std::string_view reply);

// Whether a presented token is the expected one: same length, the expected one not empty, and
// every byte equal. All bytes are compared whatever the first difference, so the time taken does
// not tell a guesser how much of the token was right.
bool token_matches(std::string_view expected, std::string_view presented);

namespace unix_impl {

// The folders directly inside which the private socket folders are made: "/tmp" when it is a
// directory, then the system temporary directory ($TMPDIR, else "/tmp"), so "/tmp" may appear
// twice.
std::vector<std::filesystem::path> socket_bases();

}  // namespace unix_impl
}  // namespace klv::askpass
