#pragma once
// The table of remote files being edited in a program outside the application. Each watch owns
// a private folder under the root ("external-edit" in the application-data folder) holding the
// local copy under the remote file's name; the watcher compares the copy's size and time with
// the last stamp it was in step with and hands a change that held still for a poll to an upload.
// Nothing here is stored: the table lives in memory, and its folders go at exit and at the next
// start.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "ssh/remote_text.hpp"

namespace klv::external_edit {

// The local copy's size and modification time (to the nanosecond, none when unknown).
struct Stamp {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified_ns;

    bool operator==(const Stamp&) const = default;
};

// Nothing when the file's metadata cannot be read (a link is not followed).
std::optional<Stamp> stamp_of(const std::filesystem::path& file);

// "watching", "uploading", "conflict", or "failed" with its message.
struct WatchStatus {
    std::string kind = "watching";
    std::optional<std::string> message;

    bool operator==(const WatchStatus&) const = default;
};

// What the page sees of one watch.
struct WatchInfo {
    std::string id;  // 32 lower-case hex digits
    std::string server_id;
    std::string path;
    std::string local_path;
    WatchStatus status;
    std::optional<std::int64_t> uploaded_at;  // ms since the epoch of the last written upload

    bool operator==(const WatchInfo&) const = default;
};

// What an upload or a reload works on.
struct Job {
    remote_text::TextVersion base;
    std::string server_id;
    std::string path;
    std::filesystem::path file;
};

struct Synced {
    remote_text::TextVersion version;
    std::optional<Stamp> stamp;
    bool uploaded = false;
};
struct Conflict {};
struct Failed {
    std::string message;
    std::optional<Stamp> stamp;
};
using EditOutcome = std::variant<Synced, Conflict, Failed>;

enum class Resolve { overwrite, reload, retry };

inline constexpr std::string_view kRootName = "external-edit";
inline constexpr std::string_view kUnsentName = "external-edit-unsent";

// A copy kept at exit because the server does not have its bytes.
struct KeptCopy {
    std::string server_id;
    std::string path;
    std::filesystem::path file;  // where it was moved to
};

}  // namespace klv::external_edit

namespace klv {

class ExternalEdits {
  public:
    explicit ExternalEdits(std::filesystem::path root, clock::Clock& clock = clock::system());
    ExternalEdits(const ExternalEdits&) = delete;
    ExternalEdits& operator=(const ExternalEdits&) = delete;

    const std::filesystem::path& root() const { return root_; }
    clock::Clock& clock() const { return *clock_; }

    // The root (0700), the watch's folder (0700) and the copy (owner-only); the new watch is
    // "watching" and in step with the copy just written. A failure leaves no folder behind.
    Result<external_edit::WatchInfo> add(std::string_view server_id, std::string_view path,
                                         std::string_view name, std::string_view bytes,
                                         const remote_text::TextVersion& base);
    // Claims a watch for an upload (the watcher) or a resolve: it turns "uploading".
    std::optional<external_edit::Job> begin(std::string_view id, bool resolving);
    // Records an attempt's outcome; one for a watch that is gone is dropped.
    void finish(std::string_view id, const external_edit::EditOutcome& outcome);
    std::vector<external_edit::WatchInfo> list() const;
    // The watch of this server and path (exact strings) and its copy.
    std::optional<std::pair<external_edit::WatchInfo, std::filesystem::path>> find(
        std::string_view server_id, std::string_view path) const;
    // Removes the watch, then its folder (errors ignored); an unknown id does nothing.
    void stop(std::string_view id);
    // Every watch and the root folder with everything in it (errors ignored).
    void clear();
    // The exit's clear: a copy whose server copy lacks its bytes (the watch in "conflict" or
    // "failed", or the copy changed since it was last in step) is first moved to
    // "{unsent}/{id}/{name}" (folders 0700); everything else goes as clear does. Returns the
    // copies kept.
    std::vector<external_edit::KeptCopy> clear_at_exit(const std::filesystem::path& unsent);
    bool empty() const;

    // The watcher's stamp pass over the "watching" and "failed" watches: the ids whose change
    // has held still since the last pass, in table order.
    std::vector<std::string> poll();

    // True while the watcher thread runs.
    std::atomic<bool> running{false};

  private:
    struct Watch {
        external_edit::WatchInfo info;
        remote_text::TextVersion base;
        std::filesystem::path dir;
        std::filesystem::path file;
        std::optional<external_edit::Stamp> synced;
        std::optional<external_edit::Stamp> pending;
    };

    std::filesystem::path root_;
    clock::Clock* clock_;
    mutable std::mutex mutex_;
    std::vector<Watch> watches_;
};

}  // namespace klv

template <>
struct klv::records::Schema<klv::external_edit::WatchStatus> {
    using R = klv::external_edit::WatchStatus;
    static constexpr std::string_view name = "WatchStatus";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind), field("message", &R::message, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::external_edit::WatchInfo> {
    using R = klv::external_edit::WatchInfo;
    static constexpr std::string_view name = "WatchInfo";
    static constexpr auto fields =
        std::tuple{field("id", &R::id),         field("server_id", &R::server_id),
                   field("path", &R::path),     field("local_path", &R::local_path),
                   field("status", &R::status), field("uploaded_at", &R::uploaded_at)};
};
