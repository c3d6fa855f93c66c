#include "remote_desktop/connect/api.hpp"

#include <algorithm>

#include "account/http/reply.hpp"
#include "account/http/url.hpp"
#include "base/utf8.hpp"

namespace klv::remote_connect::api {

namespace {

ConnectError offline(std::string message) {
    return {"connect.offline", std::move(message)};
}

bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

template <class T>
std::expected<T, ConnectError> request(const AccountSource& account, std::string_view method,
                                       std::string_view path,
                                       const std::optional<nlohmann::json>& body) {
    auto config = account.config ? account.config() : std::nullopt;
    if (!config)
        return std::unexpected(
            ConnectError{"connect.unavailable", "Connect is not available in this build."});
    auto token = account.connect_access_token
                     ? account.connect_access_token()
                     : Result<std::optional<std::string>>(std::optional<std::string>());
    if (!token) return std::unexpected(ConnectError{"connect.signed_out", token.error().display()});
    if (!token->has_value())
        return std::unexpected(
            ConnectError{"connect.signed_out", "Sign in to Kelvantrim to use Connect."});
    auto client = account::client();
    if (!client) return std::unexpected(offline(client.error().display()));

    http::Request r;
    r.method = std::string(method);
    r.url = config->origin + std::string(path);
    // The client sends it only to its own https origin.
    r.bearer = std::move(**token);
    if (body) {
        r.body = body->dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    http::LimitedBody received(http::kReplyLimit);
    auto sent = client->send(r, received);
    std::fill(r.bearer->begin(), r.bearer->end(), '\0');
    if (!sent && (sent.error().kind == http::FailureKind::Setup ||
                  sent.error().kind == http::FailureKind::Send ||
                  sent.error().kind == http::FailureKind::Cancelled))
        return std::unexpected(offline("The Connect service cannot be reached."));
    auto reply = http::response_text(sent, received);
    if (!reply) return std::unexpected(offline(reply.error().display()));

    if (reply->status >= 200 && reply->status <= 299) {
        auto decoded = records::read<T>(std::string_view(reply->body));
        if (!decoded)
            return std::unexpected(
                ConnectError{"connect.invalid", "The Connect service sent an invalid answer."});
        return std::move(*decoded);
    }
    auto [code, message] = account::connect_error_parts(reply->status, reply->body);
    if (reply->status == 429) return std::unexpected(ConnectError{"connect.rate_limited", message});
    if (reply->status == 401) return std::unexpected(ConnectError{"connect.signed_out", message});
    return std::unexpected(ConnectError::from_server(code.value_or(""), message));
}

template std::expected<LookupResult, ConnectError> request<LookupResult>(
    const AccountSource&, std::string_view, std::string_view, const std::optional<nlohmann::json>&);
template std::expected<ConnectProfile, ConnectError> request<ConnectProfile>(
    const AccountSource&, std::string_view, std::string_view, const std::optional<nlohmann::json>&);

std::expected<std::string, ConnectError> lookup_text(std::string_view user) {
    const std::string_view trimmed = utf8::trim(user);
    bool control = false;
    for (std::size_t i = 0; i < trimmed.size();) {
        std::size_t length = 0;
        if (is_control(utf8::decode_at(trimmed, i, length))) control = true;
        i += std::max<std::size_t>(length, 1);
    }
    if (trimmed.empty() || trimmed.size() > 254 || control)
        return std::unexpected(ConnectError{"connect.not_found", "Enter a username or email."});
    return std::string(trimmed);
}

std::expected<std::string, ConnectError> normal_handle(std::string_view handle) {
    std::string out(utf8::trim(handle));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    bool ok = out.size() >= 3 && out.size() <= 32 && alnum(out.front()) && alnum(out.back()) &&
              std::all_of(out.begin(), out.end(),
                          [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
    if (!ok)
        return std::unexpected(ConnectError{"connect.invalid_handle",
                                            "A username is 3-32 letters, digits, '.', '_' or '-', "
                                            "starting and ending with a letter or digit."});
    return out;
}

std::expected<std::optional<std::string>, ConnectError> normal_display_name(
    const std::optional<std::string>& name) {
    if (!name) return std::optional<std::string>();
    const std::string_view trimmed = utf8::trim(*name);
    if (trimmed.empty()) return std::optional<std::string>();
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        std::size_t length = 0;
        (void)utf8::decode_at(trimmed, i, length);
        i += std::max<std::size_t>(length, 1);
        ++scalars;
    }
    if (scalars > 64)
        return std::unexpected(
            ConnectError{"connect.invalid", "A display name has at most 64 characters."});
    return std::optional<std::string>(std::string(trimmed));
}

std::expected<LookupResult, ConnectError> lookup(const AccountSource& account,
                                                 std::string_view user) {
    auto text = lookup_text(user);
    if (!text) return std::unexpected(text.error());
    return request<LookupResult>(
        account, "GET", "/v1/connect/lookup?user=" + url::form_encode(*text), std::nullopt);
}

std::expected<ConnectProfile, ConnectError> set_profile(
    const AccountSource& account, std::string_view handle,
    const std::optional<std::string>& display_name) {
    auto normal = normal_handle(handle);
    if (!normal) return std::unexpected(normal.error());
    auto name = normal_display_name(display_name);
    if (!name) return std::unexpected(name.error());
    nlohmann::json body = {{"display_name", nullptr}, {"handle", *normal}};
    if (*name) body["display_name"] = **name;
    return request<ConnectProfile>(account, "PUT", "/v1/connect/profile", body);
}

std::expected<ConnectProfile, ConnectError> get_profile(const AccountSource& account) {
    return request<ConnectProfile>(account, "GET", "/v1/connect/profile", std::nullopt);
}

}  // namespace klv::remote_connect::api
