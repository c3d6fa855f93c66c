#include "remote_desktop/connect/protocol/connect_error.hpp"

#include <array>
#include <utility>

namespace klv::remote_connect {

ConnectError ConnectError::from_server(std::string_view code, std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, ErrorCode>, 10> kTable = {{
        {"self", ErrorCode("connect.self")},
        {"busy", ErrorCode("connect.busy")},
        {"offline", ErrorCode("connect.offline")},
        {"expired", ErrorCode("connect.expired")},
        {"outdated", ErrorCode("connect.outdated")},
        {"not_found", ErrorCode("connect.not_found")},
        {"rate_limited", ErrorCode("connect.rate_limited")},
        {"not_accepting", ErrorCode("connect.not_accepting")},
        {"handle_taken", ErrorCode("connect.handle_taken")},
        {"invalid_handle", ErrorCode("connect.invalid_handle")},
    }};
    for (const auto& [server, local] : kTable)
        if (server == code) return ConnectError{local, std::string(message)};
    return ConnectError{"connect.invalid", std::string(message)};
}

DomainError ConnectError::to_domain_error() const {
    return DomainError::sync(code, message, is_retryable_code(code.view()), {});
}

}  // namespace klv::remote_connect
