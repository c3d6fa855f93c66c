#pragma once
// The refusal of content that holds a secret the redactor knows, for every command that stores
// text an operator typed (snippets, runbooks, server options).

#include <string>
#include <string_view>

#include <expected>

#include "store/domain_error/domain_error.hpp"

namespace klv {

inline constexpr std::string_view kKnownSecretMessage =
    "content contains a stored credential; use a runtime variable or secret reference instead";

// Refuses content that holds a registered secret (validation.invalid_value on `field`); the error
// never holds the secret.
std::expected<void, DomainError> reject_known_secret(std::string field, std::string_view content);

}  // namespace klv
