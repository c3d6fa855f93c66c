#include "account/http/origin.hpp"

#include "account/http/url.hpp"

namespace klv::http {

std::optional<std::string> validated_origin(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    auto u = url::parse(text);
    if (!u || u->scheme != "https" || !u->username.empty() || u->password || u->query ||
        u->fragment || u->path != "/")
        return std::nullopt;
    return u->origin();
}

}  // namespace klv::http
