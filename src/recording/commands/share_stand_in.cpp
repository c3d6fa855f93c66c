// What the recordings list and delete ask of sharing, answered before team vaults exist: no share
// target and nothing shared. Deletes therefore fail closed: while the organisation requires
// production recordings to be shared, none of them can be deleted.
#include "recording/commands/library_commands.hpp"

namespace klv::commands::recordings {

std::expected<std::optional<ShareTarget>, DomainError> share_target(sqlite::Connection&,
                                                                    std::string_view) {
    return std::optional<ShareTarget>{};
}

}  // namespace klv::commands::recordings

namespace klv::recording_share {

Result<std::set<std::string>> shared_source_ids(sqlite::Connection&, std::string_view,
                                                std::string_view) {
    return std::set<std::string>{};
}

}  // namespace klv::recording_share
