#include "store/domain_error/known_secret.hpp"

#include "store/redaction/redaction.hpp"

namespace klv {

std::expected<void, DomainError> reject_known_secret(std::string field, std::string_view content) {
    if (redaction::contains_known_secret(content))
        return std::unexpected(DomainError::validation(std::move(field), kKnownSecretMessage));
    return {};
}

}  // namespace klv
