#pragma once
// The preview of the runbook version a schedule, review or approval is bound to: the runbook's
// current text when nothing is pinned, else the pinned version's text, marked with that version
// so that revision checks tell it from the live runbook.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runbooks/preview.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::runbooks {

// The caller holds the database lock. No organisation confirm-everything rule is applied.
std::expected<RunbookPreview, DomainError> preview_pinned(
    sqlite::Connection& c, std::string_view runbook_id,
    const std::optional<std::string>& version_id, const std::optional<Values>& values);

}  // namespace klv::runbooks
