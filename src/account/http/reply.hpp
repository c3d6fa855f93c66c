#pragma once
// The bounded reading of a reply from an outside service, shared by the account client and the
// secret-manager readers so that every such reply has the same limit and the same messages. It
// lives beside the HTTP client, below the inventory, for the HashiCorp Vault reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "account/http/http.hpp"
#include "base/error.hpp"

namespace klv::http {

inline constexpr std::size_t kReplyLimit = 131072;

struct Reply {
    std::uint16_t status = 0;
    std::string body;
};

// The reply of a finished exchange whose body `body` kept with the 128 KiB limit: too large
// (announced or read), a failed read, or a body that is not UTF-8 fail with their messages; a
// failure before the reply's head is "failed to contact Kelvantrim account service".
Result<Reply> response_text(const std::expected<void, http::Failure>& sent,
                            http::LimitedBody& body);

}  // namespace klv::http
