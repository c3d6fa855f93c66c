#pragma once
// Folder compare and sync between a folder on this computer and one on a server: the records
// the page sends and receives, and the pure rules (listings, statuses, plans) that the commands
// in commands.hpp run against the server.
//
// Module klv_folder_sync (src/files/sync/): folder compare and sync (`folder_sync`,
// `folder_sync.hpp`): the records (`Side`, `Comparison`, `Entry`, `Status`, `CompareRequest`,
// `RunRequest`, `Item`, `RunOutcome`, keys in declared order; the page knows them as `SyncSide`,
// `SyncEntry`, ...), the local walk `walk_local` (each subfolder opened with `openat` and
// `O_NOFOLLOW`, entries read with `fstatat` without following links, so a folder swapped for a link
// fails with "cannot read"), the exclude matcher of our own (`name_matches`: bytes, not the
// locale), the server listing script and its reader (`listing_script`, `parse_remote_listing`,
// `whole_seconds`: the time field read exactly from its decimals, floating point only with an
// exponent), the checksum candidates, script and digest lines (this computer's digests of a batch
// made on a "klv-sync-hash" thread while the server hashes it), the statuses (`compare`,
// `path_before`), the sync scripts (`prologue`, `words`, `home_check`, `link_check` (the shell
// function `klv_linked` that every step changing the server runs right before it acts on a path: a
// folder on the way that is now a symbolic link leaves the entry alone and prints "KLV_LINKED
// {index} {parent}"), `linked_entries`, `linked_reason`, `after_marker`, `finished`, `kept_paths`,
// `deletion_reply`, `local_target`, `check_remote_root`), the plan rules (`plan_refusal`,
// `folders_to_create`, `deletions`) and `set_local_time` (`O_NOFOLLOW\|O_NONBLOCK`, `fstat`,
// `futimens`); the commands (`commands.hpp`), registered by `register_sync_commands`.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::folder_sync {

enum class Kind { file, dir, other };

// One entry as one side sees it: size only for a regular file, whole seconds since the epoch.
struct Side {
    Kind kind = Kind::file;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;

    bool operator==(const Side&) const = default;
};

// Relative path ("a/b") to side, in byte order of the path.
using Listing = std::map<std::string, Side, std::less<>>;
// Relative path to "both digests equal".
using Verdicts = std::unordered_map<std::string, bool>;

enum class Status {
    only_local,
    only_remote,
    newer_local,
    newer_remote,
    same,
    differ,
    type_clash,
    link,
    case_clash,
    bad_name
};

struct Entry {
    std::string path;
    Status status = Status::same;
    std::optional<Side> local;
    std::optional<Side> remote;

    bool operator==(const Entry&) const = default;
};

struct Comparison {
    std::string local;
    std::string remote;
    std::vector<Entry> entries;

    bool operator==(const Comparison&) const = default;
};

struct CompareRequest {
    std::string local;
    std::string remote;
    std::vector<std::string> excludes;
    bool checksum = false;
    bool hour_shift = false;

    bool operator==(const CompareRequest&) const = default;
};

enum class Action { upload, download, delete_local, delete_remote };
enum class Direction { upload, download, both };

struct Item {
    std::string path;
    bool is_dir = false;
    Action action = Action::upload;
    std::optional<std::int64_t> mtime;

    bool operator==(const Item&) const = default;
};

struct RunRequest {
    std::string local;
    std::string remote;
    Direction direction = Direction::upload;
    bool mirror = false;
    std::vector<Item> items;
    bool production_confirmed = false;

    // The folders that the items of `action` need, parents first (byte order).
    std::vector<std::string> folders_to_create(Action action) const;
    // The deletion items: files before folders, deeper paths first, else in plan order.
    std::vector<Item> deletions() const;

    bool operator==(const RunRequest&) const = default;
};

struct RunOutcome {
    std::uint64_t copied = 0;
    std::uint64_t failed_count = 0;
    std::vector<std::string> failed;
    std::uint64_t not_started = 0;
    bool cancelled = false;
    std::uint64_t deleted = 0;
    std::uint64_t kept_count = 0;
    std::vector<std::string> kept;
    std::optional<std::string> deletion_error;
    bool deletions_skipped = false;
    std::uint64_t times_not_kept = 0;

    void fail(std::string_view path, std::string_view message);
    void keep(std::string_view path);

    bool operator==(const RunOutcome&) const = default;
};

inline constexpr std::size_t kMaxEntries = 50000;
inline constexpr std::size_t kMaxExcludes = 64;
inline constexpr std::size_t kMaxPatternBytes = 128;
inline constexpr std::size_t kMaxListed = 50;
inline constexpr std::size_t kMaxPlanItems = 100000;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kBatch = 5000;
inline constexpr std::size_t kPerLine = 100;
inline constexpr std::size_t kInFlight = 32;
inline constexpr std::string_view kCancelledCompare = "the comparison was cancelled";

std::string_view direction_text(Direction direction);  // upload, download, two-way

// ---- listings ----

// Neither a line feed nor U+FFFD.
bool listable(std::string_view text);
// "*" any run of bytes, "?" one byte, every other byte itself; case counts.
bool name_matches(std::string_view pattern, std::string_view name);
bool excluded(const std::vector<std::string>& patterns, std::string_view name);
// The refusal of the excludes of a request, or nothing.
std::optional<std::string> exclude_refusal(const std::vector<std::string>& patterns);

// The local folder below `root` (canonical), read through descriptors without following links.
std::expected<Listing, std::string> walk_local(const std::filesystem::path& root,
                                               const std::vector<std::string>& excludes,
                                               const std::atomic<bool>& cancel);
// The listing script of the server folder.
std::string listing_script(std::string_view folder, const std::vector<std::string>& excludes);
// The server's reply after the start marker, read into a listing, or the failure text.
// `failure` makes the texts of a run that stopped early ("cannot list {folder}").
struct ReplyRun {
    std::string_view stderr_text;
    std::int32_t exit_code = 0;
};
std::expected<Listing, std::string> parse_remote_listing(std::string_view reply,
                                                         std::string_view folder,
                                                         const ReplyRun& run);
// The whole seconds of the server's time field: exact for the decimal forms, floating point only
// with an exponent; nothing for what is not a finite number.
std::optional<std::int64_t> whole_seconds(std::string_view text);

// ---- checksums ----

std::vector<std::string> checksum_candidates(const Listing& local, const Listing& remote);
std::string checksum_script(std::string_view folder, const std::vector<std::string>& batch);
// A line of sha256sum or shasum: the relative path and the lower-case digest.
std::optional<std::pair<std::string, std::string>> digest_line(std::string_view line);

// ---- compare ----

// The piece order: folders directly before what is below them.
bool path_before(std::string_view a, std::string_view b);
std::vector<Entry> compare(const Listing& local, const Listing& remote, const Verdicts& verdicts,
                           bool hour_shift);

// ---- scripts ----

inline constexpr std::string_view kRefusedMarker = "KLV_REFUSED";
inline constexpr std::string_view kEndMarker = "KLV_SYNC_END";
inline constexpr std::string_view kKeptMarker = "KLV_KEPT";
// The line of a script whose server folder cannot be entered (missing, not a folder, no access),
// said in words instead of the shell's own "can't cd" line.
inline constexpr std::string_view kNoFolderMarker = "KLV_NO_FOLDER";
inline constexpr std::string_view kNoFolderText =
    "there is no such folder on the server, or this account cannot open it";
inline constexpr std::string_view kFailedMarker = "KLV_FAILED";
// "KLV_LINKED {index} {parent}": the entry of that index was left alone because that parent
// folder below the synchronized folder is a symbolic link on the server.
inline constexpr std::string_view kLinkedMarker = "KLV_LINKED";
// The three lines that refuse a server folder that is /, the home folder or holds it.
std::string_view home_check();
std::string end_line();

std::string prologue(std::string_view folder);
// The shell function `klv_linked INDEX PATH`: true, after printing the linked line, when a folder
// on the way to PATH (each piece before a "/", so "a/b/" checks "a" and "a/b") is a symbolic
// link. Each step that changes the server runs it right before it acts on a path, so that a
// folder swapped for a link since the comparison never leads the step outside the folder.
std::string_view link_check();
// The linked lines of a finished step: the entry's index to the parent that is a link.
std::map<std::size_t, std::string> linked_entries(const std::vector<std::string_view>& lines);
// The failure text of an entry left alone for a linked parent.
std::string linked_reason(std::string_view parent);
std::string words(const std::vector<std::string>& paths);
std::string text(const std::filesystem::path& path);

// What a reader needs of a finished run.
struct Reply {
    std::string_view stdout_text;
    std::string_view stderr_text;
    std::int32_t exit_code = 0;
};
Result<std::string_view> after_marker(const Reply& run, std::string_view step);
Result<std::vector<std::string_view>> finished(const Reply& run, std::string_view step,
                                               std::string_view folder);
klv::Status check_done(const Reply& run, std::string_view step, std::string_view folder);
Result<std::set<std::string>> kept_paths(const Reply& run, std::string_view folder);
// A finished deletion step: the paths kept and the entries left alone for a linked parent.
struct DeletionReply {
    std::set<std::string> kept;
    std::map<std::size_t, std::string> linked;
};
Result<DeletionReply> deletion_reply(const Reply& run, std::string_view folder);
Result<std::filesystem::path> local_target(const std::filesystem::path& folder,
                                           std::string_view relative);
klv::Status check_remote_root(std::string_view folder);

// ---- run ----

// The plan rules in order; the message of the first refusal.
std::optional<std::string> plan_refusal(const RunRequest& plan);
// The server's time lines: one per entry.
std::string remote_times_script(std::string_view folder,
                                const std::vector<std::pair<std::string, std::int64_t>>& times);
std::string deletion_script(std::string_view folder, const std::vector<Item>& items);
std::string mkdir_script(std::string_view folder, const std::vector<std::string>& folders);
// A file item that is copied (up or down) as a transfer job.
bool is_copy(const Item& item);
// Gives a downloaded file its time without following a link or blocking on a FIFO.
bool set_local_time(const std::filesystem::path& path, std::int64_t seconds);

}  // namespace klv::folder_sync

// The page knows these records by names of their own, which no other subsystem uses.
template <>
struct klv::records::Enum<klv::folder_sync::Kind> {
    static constexpr std::string_view name = "SyncKind";
    static constexpr std::array values = {
        std::pair{klv::folder_sync::Kind::file, std::string_view("file")},
        std::pair{klv::folder_sync::Kind::dir, std::string_view("dir")},
        std::pair{klv::folder_sync::Kind::other, std::string_view("other")}};
};

template <>
struct klv::records::Enum<klv::folder_sync::Status> {
    using S = klv::folder_sync::Status;
    static constexpr std::string_view name = "SyncStatus";
    static constexpr std::array values = {
        std::pair{S::only_local, std::string_view("only_local")},
        std::pair{S::only_remote, std::string_view("only_remote")},
        std::pair{S::newer_local, std::string_view("newer_local")},
        std::pair{S::newer_remote, std::string_view("newer_remote")},
        std::pair{S::same, std::string_view("same")},
        std::pair{S::differ, std::string_view("differ")},
        std::pair{S::type_clash, std::string_view("type_clash")},
        std::pair{S::link, std::string_view("link")},
        std::pair{S::case_clash, std::string_view("case_clash")},
        std::pair{S::bad_name, std::string_view("bad_name")}};
};

template <>
struct klv::records::Enum<klv::folder_sync::Action> {
    using A = klv::folder_sync::Action;
    static constexpr std::string_view name = "SyncAction";
    static constexpr std::array values = {
        std::pair{A::upload, std::string_view("upload")},
        std::pair{A::download, std::string_view("download")},
        std::pair{A::delete_local, std::string_view("delete_local")},
        std::pair{A::delete_remote, std::string_view("delete_remote")}};
};

template <>
struct klv::records::Enum<klv::folder_sync::Direction> {
    using D = klv::folder_sync::Direction;
    static constexpr std::string_view name = "SyncDirection";
    static constexpr std::array values = {std::pair{D::upload, std::string_view("upload")},
                                          std::pair{D::download, std::string_view("download")},
                                          std::pair{D::both, std::string_view("both")}};
};

template <>
struct klv::records::Schema<klv::folder_sync::Side> {
    using R = klv::folder_sync::Side;
    static constexpr std::string_view name = "SyncSide";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind, kRequired), field("size", &R::size, kRequired),
                   field("mtime", &R::mtime, kRequired)};
};

template <>
struct klv::records::Schema<klv::folder_sync::Entry> {
    using R = klv::folder_sync::Entry;
    static constexpr std::string_view name = "SyncEntry";
    static constexpr auto fields =
        std::tuple{field("path", &R::path, kRequired), field("status", &R::status, kRequired),
                   field("local", &R::local), field("remote", &R::remote)};
};

template <>
struct klv::records::Schema<klv::folder_sync::Comparison> {
    using R = klv::folder_sync::Comparison;
    static constexpr std::string_view name = "Comparison";
    static constexpr auto fields =
        std::tuple{field("local", &R::local, kRequired), field("remote", &R::remote, kRequired),
                   field("entries", &R::entries, kRequired)};
};

template <>
struct klv::records::Schema<klv::folder_sync::CompareRequest> {
    using R = klv::folder_sync::CompareRequest;
    static constexpr std::string_view name = "CompareRequest";
    static constexpr auto fields =
        std::tuple{field("local", &R::local, kRequired), field("remote", &R::remote, kRequired),
                   field("excludes", &R::excludes), field("checksum", &R::checksum),
                   field("hour_shift", &R::hour_shift)};
};

template <>
struct klv::records::Schema<klv::folder_sync::Item> {
    using R = klv::folder_sync::Item;
    static constexpr std::string_view name = "SyncItem";
    static constexpr auto fields =
        std::tuple{field("path", &R::path, kRequired), field("is_dir", &R::is_dir, kRequired),
                   field("action", &R::action, kRequired), field("mtime", &R::mtime)};
};

template <>
struct klv::records::Schema<klv::folder_sync::RunRequest> {
    using R = klv::folder_sync::RunRequest;
    static constexpr std::string_view name = "SyncRunRequest";
    static constexpr auto fields =
        std::tuple{field("local", &R::local, kRequired),
                   field("remote", &R::remote, kRequired),
                   field("direction", &R::direction, kRequired),
                   field("mirror", &R::mirror),
                   field("items", &R::items, kRequired),
                   field("production_confirmed", &R::production_confirmed)};
};

template <>
struct klv::records::Schema<klv::folder_sync::RunOutcome> {
    using R = klv::folder_sync::RunOutcome;
    static constexpr std::string_view name = "SyncRunOutcome";
    static constexpr auto fields = std::tuple{field("copied", &R::copied),
                                              field("failed_count", &R::failed_count),
                                              field("failed", &R::failed),
                                              field("not_started", &R::not_started),
                                              field("cancelled", &R::cancelled),
                                              field("deleted", &R::deleted),
                                              field("kept_count", &R::kept_count),
                                              field("kept", &R::kept),
                                              field("deletion_error", &R::deletion_error),
                                              field("deletions_skipped", &R::deletions_skipped),
                                              field("times_not_kept", &R::times_not_kept)};
};
