#include "runbooks/pinned.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/versions.hpp"

namespace klv::runbooks {

std::expected<RunbookPreview, DomainError> preview_pinned(
    sqlite::Connection& c, std::string_view runbook_id,
    const std::optional<std::string>& version_id, const std::optional<Values>& values) {
    if (!version_id) return preview_saved(c, runbook_id, values);
    // Only proves that the user may run this runbook; the text comes from the version.
    KLV_TRY(team_shared::runbook_to_run(c, runbook_id));
    auto version = runbook_versions::for_schedule(c, runbook_id, version_id);
    if (!version)
        return std::unexpected(
            DomainError::validation("runbook_version_id", version.error().display()));
    auto preview = KLV_TRY(preview_yaml(version->content_yaml, values));
    preview.source_revision = fmt::format("version:{}", version->id);
    preview.source_version = version->number;
    return preview;
}

}  // namespace klv::runbooks
