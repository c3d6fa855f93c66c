#pragma once
// The one owner of every upload and download: the job list the page sees, the per-server queue
// (at most three running jobs per server, first in first out, no overtaking), the launches on
// "klv-transfer-launch" threads, and the records of running scp children and SFTP workers.
// The job list lives in memory only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "files/access/transfer.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/capture.hpp"

namespace klv {

using sftp_manager::transfer::Resume;

enum class TransferDirection { upload, download };

// What a caller asks for. Read from JSON with its six keys; the part record never is.
struct TransferRequest {
    std::string server_id;
    TransferDirection direction = TransferDirection::download;
    std::string source;
    std::string destination;
    bool recursive = false;
    bool verify = false;
    std::optional<Resume> part;

    bool operator==(const TransferRequest&) const = default;
};

// One transfer as the page sees it (16 keys; the part record is not written).
struct TransferJob {
    std::string id;
    std::string server_id;
    std::string direction;
    std::string source;
    std::string destination;
    bool recursive = false;
    std::string status;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<double> progress_percent;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> error;
    std::optional<std::string> transport;
    bool verify = false;
    std::optional<std::string> sha256;
    std::optional<Resume> part;

    bool operator==(const TransferJob&) const = default;
};

struct QueuedTransfer {
    std::string id;
    models::Server server;
    TransferRequest request;
};

// A running scp child: in its own process group, with its staging part path, its stderr reader
// and the server as it was when the job started.
struct TransferProcess {
    std::optional<process_group::Child> child;
    std::optional<std::string> staging_part;
    std::optional<ssh_manager::ReaderHandle> stderr_reader;
    models::Server server;
};

// A running SFTP worker: its thread, cancel flag and counters.
struct SftpWorker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<std::uint64_t>> transferred;
    std::shared_ptr<std::atomic<std::uint64_t>> total;
};

class TransferManager {
  public:
    using LaunchJob = std::function<Status(TransferManager&, const QueuedTransfer&)>;

    explicit TransferManager(std::optional<std::filesystem::path> control_dir = std::nullopt);
    ~TransferManager();
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // The weak reference to the shared handle that holds this manager; set once.
    void set_self(const std::shared_ptr<TransferManager>& self);
    void set_launch_job(LaunchJob launch) { launch_job_ = std::move(launch); }
    const std::optional<std::filesystem::path>& control_dir() const { return control_dir_; }

    Result<TransferJob> start(const models::Server& server, TransferRequest request);
    void dispatch();
    void launch_claimed(QueuedTransfer entry);
    void launch_failed(const std::string& id, const Error& error, std::optional<Resume> part);
    // A cancel asked while the job is being launched: honoured by whoever ends the launch.
    void note_launch_cancel(const std::string& id);
    std::vector<TransferJob> snapshot() const;
    // At exit: every queued and running job cancelled with one end time, scp children stopped
    // (their local staging parts deleted), workers told to stop, the local parts of downloads
    // deleted (an upload's part stays on the server), the control folder deleted. A second call
    // finds empty tables.
    void shutdown();

    static void mark_cancelled(TransferJob& job);
    static std::size_t running_on(const std::map<std::string, TransferJob>& jobs,
                                  const std::string& server_id);
    static bool is_active(std::string_view status);
    static void prune_finished(std::map<std::string, TransferJob>& jobs);
    static std::optional<std::uint64_t> local_file_size(const std::filesystem::path& path);
    static std::string take_finished_stderr(TransferProcess& process);

    // The tables, each behind its own lock; taken in this order: processes, workers, jobs,
    // queue, launch_cancels.
    std::mutex processes_lock;
    std::map<std::string, TransferProcess> processes;
    std::mutex workers_lock;
    std::map<std::string, SftpWorker> workers;
    mutable std::mutex jobs_lock;
    std::map<std::string, TransferJob> jobs;
    std::mutex queue_lock;
    std::deque<QueuedTransfer> queue;
    std::mutex launch_cancels_lock;
    std::set<std::string> launch_cancels;

  private:
    std::optional<std::filesystem::path> control_dir_;
    LaunchJob launch_job_;
    std::mutex self_lock_;
    std::weak_ptr<TransferManager> self_;
};

}  // namespace klv

template <>
struct klv::records::Enum<klv::TransferDirection> {
    using E = klv::TransferDirection;
    static constexpr std::string_view name = "TransferDirection";
    static constexpr std::array values = {std::pair{E::upload, std::string_view("upload")},
                                          std::pair{E::download, std::string_view("download")}};
};

template <>
struct klv::records::Schema<klv::TransferRequest> {
    using R = klv::TransferRequest;
    static constexpr std::string_view name = "TransferRequest";
    static constexpr auto fields = std::tuple{field("server_id", &R::server_id, kRequired),
                                              field("direction", &R::direction, kRequired),
                                              field("source", &R::source, kRequired),
                                              field("destination", &R::destination, kRequired),
                                              field("recursive", &R::recursive, kRequired),
                                              field("verify", &R::verify, kRequired)};
};

template <>
struct klv::records::Schema<klv::TransferJob> {
    using R = klv::TransferJob;
    static constexpr std::string_view name = "TransferJob";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("server_id", &R::server_id),
                                              field("direction", &R::direction),
                                              field("source", &R::source),
                                              field("destination", &R::destination),
                                              field("recursive", &R::recursive),
                                              field("status", &R::status),
                                              field("total_bytes", &R::total_bytes),
                                              field("transferred_bytes", &R::transferred_bytes),
                                              field("progress_percent", &R::progress_percent),
                                              field("started_at", &R::started_at),
                                              field("ended_at", &R::ended_at),
                                              field("error", &R::error),
                                              field("transport", &R::transport),
                                              field("verify", &R::verify),
                                              field("sha256", &R::sha256)};
};
