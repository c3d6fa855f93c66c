#include "runbooks/execution/account_call.hpp"

#include <string>

#include "account/commercial_client.hpp"

namespace klv::commands::approvals {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::expected<nlohmann::json, DomainError> call_as(std::string_view method, std::string_view field,
                                                   std::string_view path,
                                                   const std::optional<nlohmann::json>& body) {
    auto reply = account::authorized_request(method, path, body);
    if (!reply) return std::unexpected(DomainError::remote(reply.error().display()));
    const std::string_view text = trim(reply->body);
    nlohmann::json value = nullptr;
    if (!text.empty()) {
        try {
            value = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(DomainError::remote(e.what()));
        }
    }
    if (reply->status >= 200 && reply->status <= 299) return value;
    std::string code = "request_failed";
    std::string message(kRefusedRequest);
    if (value.is_object() && value.contains("error") && value["error"].is_object()) {
        const auto& error = value["error"];
        if (error.contains("code") && error["code"].is_string()) code = error["code"];
        if (error.contains("message") && error["message"].is_string()) message = error["message"];
    }
    return std::unexpected(DomainError::sync("validation.invalid_value", message, false,
                                             {{"code", code}, {"field", std::string(field)}}));
}

}  // namespace klv::commands::approvals
