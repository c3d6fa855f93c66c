#pragma once
// The command-line role of the executable: the grammar of its first argument, the usage text,
// the one-line error report with its exit codes, and what every tool command shares (finding and
// opening the desktop application's database without ever creating or upgrading it, looking a
// saved server up by what the user typed, the one-line SSH target of a server).
//
// Module klv_cli (src/cli/): the command-line role: grammar and usage, `cli::report`, opening the
// database without creating or upgrading it, `find_server`, `list` (its JSON text rendered row by
// row as the table is read and put in the listing order afterwards, `list_json.hpp`: `JsonListing`
// in a `MappedText` that asks for huge pages; the file mapped for the scan; stored text shown with
// visible controls), `install`, `parse_add`, `add` (through `commands::servers::save_server`, with
// `check_bastion` and the one-hop route), `connect` (the connection plan, the dry run, the
// session-history row and ssh in the foreground of the terminal), `record_audit` (an audit row
// written at once), `write_stdout` (checked output).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::cli {

// What a tool command hands to report(): an exit code, or the message of its failure.
using CommandResult = std::expected<int, std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kListUsage = "usage: kelvantrim list [--json]";
inline constexpr std::string_view kSshUsage = "usage: kelvantrim ssh <server>";
inline constexpr std::string_view kUnexpectedArguments =
    "unexpected arguments; see kelvantrim --help";

// The usage text without its final newline.
const std::string& usage_text();

// Runs the command-line role for the process arguments (argv[0] is the program). Nothing when
// the arguments are not a tool command and the desktop application should start.
std::optional<int> run(int argc, char** argv);
// The same for the arguments after the program name.
std::optional<int> run(const std::vector<std::string>& args);

// Writes the text to standard output and flushes it; false when any of it could not be written
// (a full device, a closed pipe), with errno telling why.
bool write_stdout(std::string_view text);

// Stored text as the terminal shows it: control characters (C0, C1) that would move the cursor,
// set the title or clear the screen appear as U+FFFD, and so do bytes that are not UTF-8.
std::string shown(std::string_view stored);

// An exit code unchanged; a message printed as "kelvantrim: <message>" on standard error, 1.
int report(const CommandResult& result);
// Prints "kelvantrim: <message>" and a newline on standard error, with its control characters
// shown (the message may quote stored names).
void print_error(std::string_view message);
// One line on standard error, as it is.
void print_error_line(std::string_view line);

// <data home>/app.kelvantrim.desktop/kelvantrim.db.
std::expected<std::filesystem::path, std::string> database_path();

// The desktop application's database, opened read-write without creating it, at the current
// schema version and not protected by an app lock; otherwise the message for the user.
std::expected<std::unique_ptr<SharedDatabase>, std::string> open_database();
// The same for a given file (database_path() is the one the tool uses).
std::expected<std::unique_ptr<SharedDatabase>, std::string> open_database_at(
    const std::filesystem::path& path);

// The one saved server the query names: by name ignoring case, by host ignoring case, by exact
// id, then by the beginning of the name ignoring case; the first tier with a single match wins.
std::expected<models::Server, std::string> find_server(const std::vector<models::Server>& servers,
                                                       std::string_view query);

// [user@]host[:port], the port left out when it is 22.
std::string target_text(const models::Server& server);

// `kelvantrim list [--json]`.
CommandResult list(bool json);

// Where the installed link must point: an absolute APPIMAGE, else the executable unless it lies
// inside a temporary AppImage mount.
std::expected<std::filesystem::path, std::string> link_target(
    const std::filesystem::path& executable, const std::optional<std::string>& appimage);
// `kelvantrim --install-cli`: the link ~/.local/bin/kelvantrim and the PATH advice.
CommandResult install();

// The options of `kelvantrim add`, each value as typed.
struct AddArgs {
    std::string name;
    std::string host;
    std::vector<std::string> tags;
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::optional<std::string> key;
    std::optional<std::string> jump;
    std::optional<std::uint16_t> port;

    bool operator==(const AddArgs&) const = default;
};

inline constexpr std::string_view kAddUsage =
    "usage: kelvantrim add --name N --host H [--port P] [--user U] [--group G] [--tag T]... "
    "[--key PATH] [--jump NAME]";

// The arguments after "add", or the usage message.
std::expected<AddArgs, std::string> parse_add(const std::vector<std::string>& args);
// Every --tag value split at ",", trimmed, empty pieces and later case-insensitive repeats
// dropped.
std::vector<std::string> tag_list(const std::vector<std::string>& values);

// Saves a new server (and its bastion route); prints "Saved <name> (<target>)."
CommandResult add(const AddArgs& args);
// Checks the bastion of --jump as a one-hop route: it resolves, validates and may be used.
std::expected<void, DomainError> check_bastion(database::Connection& c,
                                               std::string_view bastion_id);
// Opens an interactive SSH session to the saved server in this terminal; the exit code is ssh's.
CommandResult connect(std::string_view query);
// "Connecting to <name> (<target>)…"
std::string connecting_line(const models::Server& server);

// Writes one audit event at once on this thread (the window's background writer does not run
// in the tool); a failure is reported on standard error and the command goes on.
void record_audit(SharedDatabase& database, const audit_log::AuditEvent& event);

// The full Unicode lower-case form of a text (invalid UTF-8 read with replacement characters).
std::string lower(std::string_view text);

}  // namespace klv::cli
