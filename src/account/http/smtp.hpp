#pragma once
// One plain-text message and the one SMTP transaction that sends it, over libcurl (the table of
// libraries.hpp). TLS is always verified against the roots of http::Client (so
// http::testing::set_trust_roots serves both), 1.2 or later; STARTTLS, when asked for, is
// required. A login is PLAIN, or LOGIN where the server offers no PLAIN; with a user name, a
// server that offers no login at all fails the send before MAIL FROM instead of sending without
// one. 15 s to connect, 15 s without progress on any read or write, 60 s in all; shutdown ends a
// send at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/http/mail.hpp"

namespace klv::smtp {

struct Message {
    Mailbox from;
    std::vector<Mailbox> to;
    std::string subject;  // one line
    std::string body;     // lines ended by "\n"
};

// The message as sent: From, Subject, Content-Type, To, Content-Transfer-Encoding, Date,
// MIME-Version and Message-ID, with non-ASCII header text as RFC 2047 encoded words folded at
// 76 columns, and the body quoted-printable, every line ended by CRLF.
std::string build(const Message& message, std::chrono::system_clock::time_point now,
                  std::string_view message_id);
// "Mon, 28 Dec 2026 09:00:00 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point t);
// Quoted-printable with CRLF line ends (the text's "\n" are the line breaks).
std::string quoted_printable(std::string_view text);

enum class Security { starttls, tls };

struct Transport {
    std::string host;  // a name or an address, without brackets
    std::uint16_t port = 0;
    Security security = Security::starttls;
    std::optional<std::string> username;  // with a password: log in
    std::optional<std::string> password;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stall_timeout{15'000};
    std::chrono::milliseconds total_timeout{60'000};
};

inline constexpr std::string_view kNoLogin = "the SMTP server offers no login";

// Sends the built message from the From address to every To address in one transaction. The
// error is curl's description (for a refusal, the step and the server's code), or kNoLogin.
std::expected<void, std::string> send(const Transport& transport, const Message& message,
                                      std::string_view built);

}  // namespace klv::smtp
