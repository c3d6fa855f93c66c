#pragma once
// The Connect error: a "connect." code and a message for the user. Codes the account service
// sends are mapped by one table; the page receives it as a DomainError.

#include <string>
#include <string_view>

#include "store/domain_error/domain_error.hpp"

namespace klv::remote_connect {

struct ConnectError {
    ErrorCode code;
    std::string message;

    // The service's code, compared exactly, as the local code ("connect.invalid" for any other);
    // the message is kept unchanged.
    static ConnectError from_server(std::string_view code, std::string_view message);

    // Code and message kept (the message redacted), no context; retryable as the project's one
    // table says.
    DomainError to_domain_error() const;
};

}  // namespace klv::remote_connect
