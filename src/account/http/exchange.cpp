#include "account/http/exchange.hpp"

#include <charconv>
#include <string_view>

#include "base/ascii.hpp"

namespace klv::http::exchange {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) reply's headers are dropped.
        ex->head = Head{};
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int status = 0;
            std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
            ex->head.status = status;
        }
        return n;
    }
    const std::string_view content = trim(line);
    if (content.empty()) {
        // Interim (1xx) replies are followed by the real one.
        if (ex->head.status >= 200 && !ex->head_done) {
            ex->head_done = true;
            if (!ex->receiver->head(ex->head)) {
                ex->refused_head = true;
                return 0;
            }
        }
        return n;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = ascii::to_lower(trim(content.substr(0, colon)));
    std::string value(trim(content.substr(colon + 1)));
    if (name == "content-length") {
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size())
            ex->head.content_length = length;
    }
    ex->head.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!ex->receiver->chunk(std::string_view(data, n))) {
        ex->refused_body = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->cancelled() ? 1 : 0;
}

}  // namespace

void attach(const libraries::Curl& lib, CURL* h, Exchange& ex, const Common& common) {
    // libcurl's type checks of curl_easy_setopt are macros over the direct call; through the
    // table every value is passed with the type its option takes, as below.
    const auto setopt = lib.easy_setopt;
    setopt(h, CURLOPT_URL, common.url->c_str());
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(common.connect_timeout.count()));
    setopt(h, CURLOPT_TIMEOUT_MS, common.total_timeout_ms);
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_USERAGENT, common.user_agent->c_str());
    setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    setopt(h, CURLOPT_HEADERDATA, &ex);
    setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    setopt(h, CURLOPT_WRITEDATA, &ex);
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    setopt(h, CURLOPT_XFERINFODATA, &ex);
    setopt(h, CURLOPT_ERRORBUFFER, common.error_text);
}

}  // namespace klv::http::exchange
