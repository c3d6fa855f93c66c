#pragma once
// What a misbehaving peer did, in words: libcurl names some of a peer's doings after its own state
// ("Out of memory" for a line that never ends, "… with 0 bytes received" for a reply that came a
// byte at a time), which would send an operator looking in the wrong place.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace klv::http {

// The words for libcurl's failure `code` with its error text `text`, said of `peer` ("the
// server", "the mail server"); nothing when libcurl's own text already says what happened.
std::optional<std::string> peer_words(CURLcode code, std::string_view text, std::string_view peer);

}  // namespace klv::http
