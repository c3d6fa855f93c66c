#include "account/http/peer_words.hpp"

#include <charconv>

#include <fmt/format.h>

namespace klv::http {

std::optional<std::string> peer_words(CURLcode code, std::string_view text, std::string_view peer) {
    // libcurl's buffer for one line or one reply head is bounded, and running past it reads as
    // running out of memory.
    if (code == CURLE_OUT_OF_MEMORY) return fmt::format("{} sent a line without end", peer);
    if (text.starts_with("Too large response headers"))
        return fmt::format("{} sent a reply longer than allowed without ending it", peer);
    if (text.starts_with("Operation too slow")) return fmt::format("{} answered too slowly", peer);
    constexpr std::string_view kTimedOut = "Operation timed out after ";
    if (code == CURLE_OPERATION_TIMEDOUT && text.starts_with(kTimedOut)) {
        const std::string_view rest = text.substr(kTimedOut.size());
        unsigned long ms = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
        if (ec == std::errc() &&
            std::string_view(end, rest.data() + rest.size()).starts_with(" milliseconds"))
            return fmt::format("{} did not finish its reply within {} s", peer, (ms + 500) / 1000);
        return fmt::format("{} did not finish its reply in time", peer);
    }
    return std::nullopt;
}

}  // namespace klv::http
