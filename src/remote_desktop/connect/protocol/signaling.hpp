#pragma once
// The messages of the signaling link to the account service. Outgoing ones are built here as
// finished compact JSON texts with their members in ascending name order; incoming ones are read
// strictly by `decode` into one `SignalIn`, and any `type` this release does not know is `Unknown`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"

namespace klv::remote_connect::signaling {

// A text above this is refused before it is parsed.
inline constexpr std::size_t kMaxMessage = 65'536;
inline constexpr int kProtocolVersion = 2;

struct SignalUser {
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
    bool operator==(const SignalUser&) const = default;
};

struct Peer {
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> device_name;
    std::optional<std::string> platform;
    bool same_account = false;
    bool operator==(const Peer&) const = default;
};

struct HostDevice {
    std::optional<std::string> device_name;
    std::optional<std::string> platform;
    bool operator==(const HostDevice&) const = default;
};

struct Relay {
    std::string url;
    std::string token;  // admits the session on the relay; never shown or logged
    bool operator==(const Relay&) const = default;
};

struct Welcome {
    std::string device_id;
    std::optional<std::string> device_name;
    SignalUser user;
    bool operator==(const Welcome&) const = default;
};
struct Ringing {
    std::string request_id;
    std::string session_id;
    std::string expires_at;
    bool operator==(const Ringing&) const = default;
};
struct Incoming {
    std::string session_id;
    std::string expires_at;
    std::string mode;
    Peer from;
    std::string viewer_commit;
    std::vector<std::string> codecs;
    // The caller's proof that it is a device of this account (`channel::own_account_proof` over
    // the commitment), in the form of a key; none from a caller that cannot or does not prove it.
    std::optional<std::string> account_proof;
    bool operator==(const Incoming&) const = default;
};
struct Reveal {
    std::string session_id;
    std::string viewer_key;
    std::string viewer_nonce;
    bool operator==(const Reveal&) const = default;
};
struct Cancelled {
    std::string session_id;
    bool operator==(const Cancelled&) const = default;
};
struct Answer {
    std::string session_id;
    bool accept = false;
    std::optional<std::string> reason;
    std::optional<std::string> host_key;
    std::optional<std::string> codec;
    std::optional<protocol::Permissions> permissions;
    std::vector<std::string> candidates;
    std::optional<HostDevice> host;
    std::optional<Relay> relay;
    bool operator==(const Answer&) const = default;
};
struct SessionReady {
    std::string session_id;
    Relay relay;
    bool operator==(const SessionReady&) const = default;
};
struct Hangup {
    std::string session_id;
    std::optional<std::string> reason;
    bool operator==(const Hangup&) const = default;
};
struct Error {
    std::optional<std::string> request_id;
    std::optional<std::string> session_id;
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};

using SignalIn = std::variant<Welcome, Ringing, Incoming, Reveal, Cancelled, Answer, SessionReady,
                              Hangup, Error, Unknown>;

// One incoming text message, or the description of what made it malformed (the record layer's
// words with " at line L column C").
klv::Result<SignalIn> decode(std::string_view text);

// Outgoing messages, each the finished text.
std::string hello(bool accept_incoming, bool host_supported);
std::string presence(bool accept_incoming);
// `target_user` is sent without its leading and trailing white space; "account_proof" only when
// the caller has one.
std::string connect(std::string_view request_id, std::string_view target_user,
                    std::string_view target_device_id, std::string_view viewer_commit,
                    const std::vector<std::string>& codecs, std::string_view mode,
                    std::optional<std::string_view> account_proof = std::nullopt);
std::string answer_accept(std::string_view session_id, std::string_view host_key,
                          std::string_view codec, const protocol::Permissions& permissions,
                          const std::vector<std::string>& candidates);
std::string answer_decline(std::string_view session_id, std::string_view reason);
std::string reveal(std::string_view session_id, std::string_view viewer_key,
                   std::string_view viewer_nonce);
std::string cancel(std::string_view session_id);
std::string hangup(std::string_view session_id, std::string_view reason);

// Keys and nonces: URL-safe Base64 without padding (43 characters for 32 bytes).
std::string key_b64(std::span<const std::uint8_t, 32> key);
// Trailing "=" ignored; none unless the rest decodes to exactly 32 bytes of the URL-safe alphabet.
std::optional<std::array<std::uint8_t, 32>> key_from_b64(std::string_view text);

// The verification code as the users compare it: "0042 0815".
std::string sas_text(std::uint32_t code);

}  // namespace klv::remote_connect::signaling

#define KLV_SIGNAL_SCHEMA_BEGIN(Type, Name)                             \
    template <>                                                         \
    struct klv::records::Schema<klv::remote_connect::signaling::Type> { \
        using R = klv::remote_connect::signaling::Type;                 \
        static constexpr std::string_view name = Name;                  \
        static constexpr bool allow_array = false;

KLV_SIGNAL_SCHEMA_BEGIN(SignalUser, "SignalUser")
static constexpr auto fields =
    std::tuple{field("handle", &R::handle), field("display_name", &R::display_name)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Peer, "Peer")
static constexpr auto fields =
    std::tuple{field("handle", &R::handle),     field("display_name", &R::display_name),
               field("email", &R::email),       field("device_name", &R::device_name),
               field("platform", &R::platform), field("same_account", &R::same_account)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(HostDevice, "HostDevice")
static constexpr auto fields =
    std::tuple{field("device_name", &R::device_name), field("platform", &R::platform)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Relay, "Relay")
static constexpr auto fields =
    std::tuple{field("url", &R::url, kRequired), field("token", &R::token, kRequired)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Welcome, "Welcome")
static constexpr auto fields =
    std::tuple{field("device_id", &R::device_id, kRequired), field("device_name", &R::device_name),
               field("user", &R::user)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Ringing, "Ringing")
static constexpr auto fields = std::tuple{field("request_id", &R::request_id, kRequired),
                                          field("session_id", &R::session_id, kRequired),
                                          field("expires_at", &R::expires_at, kRequired)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Incoming, "Incoming")
static constexpr auto fields = std::tuple{field("session_id", &R::session_id, kRequired),
                                          field("expires_at", &R::expires_at, kRequired),
                                          field("mode", &R::mode, kRequired),
                                          field("from", &R::from, kRequired),
                                          field("viewer_commit", &R::viewer_commit, kRequired),
                                          field("codecs", &R::codecs),
                                          field("account_proof", &R::account_proof)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Reveal, "Reveal")
static constexpr auto fields = std::tuple{field("session_id", &R::session_id, kRequired),
                                          field("viewer_key", &R::viewer_key, kRequired),
                                          field("viewer_nonce", &R::viewer_nonce, kRequired)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Cancelled, "Cancelled")
static constexpr auto fields = std::tuple{field("session_id", &R::session_id, kRequired)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Answer, "Answer")
static constexpr auto fields = std::tuple{field("session_id", &R::session_id, kRequired),
                                          field("accept", &R::accept, kRequired),
                                          field("reason", &R::reason),
                                          field("host_key", &R::host_key),
                                          field("codec", &R::codec),
                                          field("permissions", &R::permissions),
                                          field("candidates", &R::candidates),
                                          field("host", &R::host),
                                          field("relay", &R::relay)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(SessionReady, "SessionReady")
static constexpr auto fields = std::tuple{field("session_id", &R::session_id, kRequired),
                                          field("relay", &R::relay, kRequired)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Hangup, "Hangup")
static constexpr auto fields =
    std::tuple{field("session_id", &R::session_id, kRequired), field("reason", &R::reason)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Error, "Error")
static constexpr auto fields =
    std::tuple{field("request_id", &R::request_id), field("session_id", &R::session_id),
               field("code", &R::code, kRequired), field("message", &R::message)};
}
;
KLV_SIGNAL_SCHEMA_BEGIN(Unknown, "Unknown")
static constexpr auto fields = std::tuple{};
}
;

#undef KLV_SIGNAL_SCHEMA_BEGIN

template <>
struct klv::records::Union<klv::remote_connect::signaling::SignalIn> {
    static constexpr std::string_view name = "SignalIn";
    static constexpr std::string_view tag = "type";
    static constexpr std::array names = {
        std::string_view("welcome"),       std::string_view("ringing"),
        std::string_view("incoming"),      std::string_view("reveal"),
        std::string_view("cancelled"),     std::string_view("answer"),
        std::string_view("session_ready"), std::string_view("hangup"),
        std::string_view("error"),         std::string_view("")};
    static constexpr std::size_t fallback = 9;
};
