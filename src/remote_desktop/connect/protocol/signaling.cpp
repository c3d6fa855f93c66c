#include "remote_desktop/connect/protocol/signaling.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace klv::remote_connect::signaling {

namespace {

// nlohmann's objects keep their members sorted by name (byte order), which is the order the
// service expects; text that is not UTF-8 is written as U+FFFD rather than thrown.
std::string finish(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json typed(std::string_view type) {
    nlohmann::json m = nlohmann::json::object();
    m["type"] = type;
    return m;
}

}  // namespace

klv::Result<SignalIn> decode(std::string_view text) {
    if (text.size() > kMaxMessage)
        return klv::fail(fmt::format("signaling message of {} bytes is over the limit of {}",
                                     text.size(), kMaxMessage));
    return records::read<SignalIn>(text);
}

std::string hello(bool accept_incoming, bool host_supported) {
    auto m = typed("hello");
    m["accept_incoming"] = accept_incoming;
    m["app_version"] = app_info::kVersion;
    m["host_supported"] = host_supported;
    m["platform"] = "linux";
    m["protocol"] = kProtocolVersion;
    return finish(m);
}

std::string presence(bool accept_incoming) {
    auto m = typed("presence");
    m["accept_incoming"] = accept_incoming;
    return finish(m);
}

std::string connect(std::string_view request_id, std::string_view target_user,
                    std::string_view target_device_id, std::string_view viewer_commit,
                    const std::vector<std::string>& codecs, std::string_view mode,
                    std::optional<std::string_view> account_proof) {
    auto m = typed("connect");
    if (account_proof) m["account_proof"] = *account_proof;
    m["request_id"] = request_id;
    m["target_user"] = utf8::trim(target_user);
    m["target_device_id"] = target_device_id;
    m["viewer_commit"] = viewer_commit;
    m["codecs"] = codecs;
    m["mode"] = mode;
    return finish(m);
}

std::string answer_accept(std::string_view session_id, std::string_view host_key,
                          std::string_view codec, const protocol::Permissions& permissions,
                          const std::vector<std::string>& candidates) {
    auto m = typed("answer");
    m["session_id"] = session_id;
    m["accept"] = true;
    m["host_key"] = host_key;
    m["codec"] = codec;
    m["permissions"] = {{"control", permissions.control}, {"clipboard", permissions.clipboard}};
    m["candidates"] = candidates;
    return finish(m);
}

std::string answer_decline(std::string_view session_id, std::string_view reason) {
    auto m = typed("answer");
    m["session_id"] = session_id;
    m["accept"] = false;
    m["reason"] = reason;
    return finish(m);
}

std::string reveal(std::string_view session_id, std::string_view viewer_key,
                   std::string_view viewer_nonce) {
    auto m = typed("reveal");
    m["session_id"] = session_id;
    m["viewer_key"] = viewer_key;
    m["viewer_nonce"] = viewer_nonce;
    return finish(m);
}

std::string cancel(std::string_view session_id) {
    auto m = typed("cancel");
    m["session_id"] = session_id;
    return finish(m);
}

std::string hangup(std::string_view session_id, std::string_view reason) {
    auto m = typed("hangup");
    m["session_id"] = session_id;
    m["reason"] = reason;
    return finish(m);
}

std::string key_b64(std::span<const std::uint8_t, 32> key) {
    std::string text = base64::encode(key.data(), key.size(), false);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::optional<std::array<std::uint8_t, 32>> key_from_b64(std::string_view text) {
    while (text.ends_with('='))
        text.remove_suffix(1);
    if (text.size() != 43) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    auto bytes = base64::decode(standard, false);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::string sas_text(std::uint32_t code) {
    return fmt::format("{:04} {:04}", code / 10000, code % 10000);
}

}  // namespace klv::remote_connect::signaling
