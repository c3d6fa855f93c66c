#pragma once
// Editing a remote file in a program outside the application: the copy is fetched into a watch
// of ExternalEdits, opened in the configured editor (or the desktop's default application), and
// every save of it that held still for a poll goes back to the server after the same version
// check as the built-in editor's saves. One watcher thread, "klv-external-edit", polls the copies
// once a second on the table's clock while any watch exists; a thread "klv-editor-wait" per
// started editor only collects its exit. The page sees the table through the "external-edits"
// event and the commands sftp_external_open, external_edits_list, external_edit_resolve and
// external_edit_stop.
//
// Module klv_external_edit (src/files/external/): editing server files in a program outside the
// application: `ExternalEdits` (`external_edits.hpp`: the table of watches behind one mutex, each
// with an owner-only copy in a 0700 folder; a change is handed on once two polls see the same size
// and time; at exit a copy the server lacks is moved to "external-edit-unsent") and
// `external_edit.hpp`: the launch (the editor started as (editor, file), never through a shell,
// else the default app through the seam `set_file_opener`), the refused extensions, the poller
// thread, and the commands (`sftp_external_open`, `external_edit_resolve`, `external_edits_list`,
// `external_edit_stop`).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/error.hpp"
#include "files/commands/text_editor.hpp"
#include "files/external/external_edits.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "ssh/remote_text.hpp"
#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::external_edit {

inline constexpr std::string_view kEvent = "external-edits";
// The largest copy an upload sends: the cap of the built-in editor's saves.
inline constexpr std::uint64_t kUploadCap = commands::files::kEditorSaveCap;
inline constexpr std::string_view kNoEditor = "choose an editor in Settings \u2192 Editor first";
inline constexpr std::string_view kNotWaiting = "this file is not waiting for an answer";

// Opens a file with the desktop's default application, detached; the start-up installs the
// window shell's opener. Without one every default-app open fails.
using FileOpener = std::function<Status(const std::filesystem::path&)>;
void set_file_opener(FileOpener opener);

// Whether a file of this name could run as a program when its default application opens it (by
// its extension, ASCII case ignored).
bool refused_extension(std::string_view name);

// Opens the copy: in `editor` as (editor, file), without a shell and not waited for; without an
// editor, in the default application. The error is the text the page shows.
Status launch(const std::filesystem::path& file, const std::optional<std::string>& editor);

// Sends "external-edits" with the whole table to every window.
void emit(const ExternalEdits& edits);

// Starts the watcher unless it runs; it ends on the first poll that finds the table empty.
void ensure_poller(std::shared_ptr<ExternalEdits> edits, std::shared_ptr<AppState> state,
                   std::shared_ptr<TransferManager> transfers);

// The start-up's exit step: every watch ends, unsent copies are kept under `unsent` with one WARN
// line each.
void stop_at_exit(ExternalEdits& edits, const std::filesystem::path& unsent);

}  // namespace klv::external_edit

namespace klv::commands::files {

struct FetchedCopy {
    std::string bytes;
    remote_text::TextVersion version;
};

// The whole file (a regular file within the editor's open limit) and the version it was read at.
std::expected<FetchedCopy, DomainError> fetch_for_edit(AppState& state, TransferManager& transfers,
                                                       const models::Server& server,
                                                       std::string_view path);
// One upload of a watch's copy, with the version check unless `overwrite`.
external_edit::EditOutcome upload_copy(AppState& state, TransferManager& transfers,
                                       const external_edit::Job& job, bool overwrite);

// sftp_external_open, external_edits_list, external_edit_resolve, external_edit_stop.
void register_external_edit_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::files

template <>
struct klv::records::Enum<klv::external_edit::Resolve> {
    using E = klv::external_edit::Resolve;
    static constexpr std::string_view name = "Resolve";
    static constexpr std::array values = {std::pair{E::overwrite, std::string_view("overwrite")},
                                          std::pair{E::reload, std::string_view("reload")},
                                          std::pair{E::retry, std::string_view("retry")}};
};
