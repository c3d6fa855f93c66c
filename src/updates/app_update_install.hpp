#pragma once
// Installing a newer signed build over the AppImage copy: the download into a part file beside
// the AppImage with progress and cancel, the Ed25519 check over the file with its version and
// platform, and the atomic replacement by rename.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "updates/app_update.hpp"

namespace klv::app_update {

inline constexpr std::uint64_t kArtifactLimit = 536'870'912;
// The label in front of every signed message: 29 bytes and a zero byte.
inline constexpr std::string_view kSignatureLabel{"Kelvantrim AppImage update v1\0", 30};

struct UpdateInstallResult {
    std::string version;
    bool requires_restart = false;
    bool installer_launched = false;
    std::string status_code;
    std::string status_message;
};

// The same error with the machine-readable `statusCode` in its context.
DomainError update_error(const DomainError& error, std::string_view status_code);
// The refusal for a copy installed from a system package.
DomainError package_install_refused(std::string_view version);
// What keeps a signature from verifying anything, known before the file is there: a key of this
// build that is not an Ed25519 key, a signature that is not base64 or not 64 bytes.
std::optional<std::string> signature_problem(std::string_view signature_text,
                                             std::string_view public_key_pem);

// The temporary file beside the AppImage; deleted when dropped uncommitted.
class PendingReplacement {
  public:
    explicit PendingReplacement(std::string path) : path_(std::move(path)) {}
    PendingReplacement(PendingReplacement&& other) noexcept;
    PendingReplacement& operator=(PendingReplacement&&) = delete;
    PendingReplacement(const PendingReplacement&) = delete;
    PendingReplacement& operator=(const PendingReplacement&) = delete;
    ~PendingReplacement();
    const std::string& path() const { return path_; }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool committed_ = false;
};

// A file written beside the one it replaces, in the same folder so that the last step is an
// atomic rename: created 0600 and exclusively, so that nobody else can rewrite its bytes before
// the rename; closed and deleted when dropped before `replace`.
class PartFile {
  public:
    static std::expected<PartFile, DomainError> create(const std::string& target);
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    std::expected<void, DomainError> write(std::span<const std::uint8_t> bytes);
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return pending_.path(); }
    int descriptor() const { return fd_; }
    // Flushes the bytes to the disk, gives the file `target`'s permission bits with execute added
    // for everyone (0755 when `target` cannot be read), and renames it over `target`.
    std::expected<void, DomainError> replace(const std::string& target) &&;

  private:
    PartFile(PendingReplacement pending, int fd) : pending_(std::move(pending)), fd_(fd) {}
    PendingReplacement pending_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A downloaded file whose signature was checked, still in its part file.
class VerifiedArtifact {
  public:
    explicit VerifiedArtifact(PartFile part) : part_(std::move(part)) {}
    std::uint64_t size() const { return part_.size(); }
    const std::string& path() const { return part_.path(); }
    std::expected<void, DomainError> replace(const std::string& target) && {
        return std::move(part_).replace(target);
    }

  private:
    PartFile part_;
};

// The signed message while it arrives: the header in memory and the file in a part file beside
// the file it is to replace, so that not even a file of the largest allowed size is held in
// memory.
class SignedDownload {
  public:
    // `announced` is the length the reply announced, which the file may not pass or fall short
    // of.
    static std::expected<SignedDownload, DomainError> create(
        std::string_view version, std::string_view platform, const std::string& target,
        std::optional<std::uint64_t> announced);
    // Refused (with the error) once the file would pass the safety limit or its announced length.
    std::expected<void, DomainError> append(std::string_view bytes);
    std::uint64_t file_size() const { return part_.size(); }
    const std::string& part_path() const { return part_.path(); }
    // The file after a strict Ed25519 check of the whole message: the header and the part file
    // mapped behind it, read in one pass.
    std::expected<VerifiedArtifact, DomainError> verify(std::string_view signature_text,
                                                        std::string_view public_key_pem) &&;

  private:
    SignedDownload(std::string header, PartFile part, std::optional<std::uint64_t> announced)
        : header_(std::move(header)), part_(std::move(part)), announced_(announced) {}
    std::string header_;
    PartFile part_;
    std::optional<std::uint64_t> announced_;
};

// "." + name + ".kelvantrim-update-" + 32 hexadecimal digits, in the AppImage's folder.
std::string temporary_name(const std::string& appimage);

// Writes `file` to a part file beside `appimage`, syncs it and renames it over `appimage`.
std::expected<void, DomainError> replace_file(const std::string& appimage,
                                              std::span<const std::uint8_t> file);

using ProgressSink = std::function<void(const nlohmann::json&)>;

// The update install's state, one managed state registered by the updates' start: one install
// at a time, the numbers that let a cancel reach only the install it was meant for, the running
// download's cancel flag (raised by a cancel so that the transfer stops at once) and whether an
// installed update waits for a restart. Safe from any thread.
class InstallState {
  public:
    // True when an install was running and has been asked to stop.
    bool cancel();
    bool restart_ready() const;

  private:
    friend std::expected<VerifiedArtifact, DomainError> download_verified_artifact(
        InstallState&, const UpdateManifest&, const UpdateArtifact&, std::string_view,
        std::uint64_t, const ProgressSink&, const std::string&);
    friend std::expected<UpdateInstallResult, DomainError> install(AppState&, InstallState&,
                                                                   const ProgressSink&,
                                                                   std::optional<std::string_view>);
    bool cancelled(std::uint64_t generation) const;

    std::atomic<bool> installing_{false};
    std::atomic<std::uint64_t> next_generation_{1};
    std::atomic<std::uint64_t> active_generation_{0};
    std::atomic<std::uint64_t> cancelled_generation_{0};
    std::atomic<bool> restart_ready_{false};
    std::mutex cancel_mutex_;
    std::shared_ptr<std::atomic<bool>> cancel_flag_;  // guarded by cancel_mutex_
};

// Downloads the artifact into a part file beside `target` and verifies it there; `generation`
// is this install's number in `installs`. A refused or stopped download leaves no part file.
std::expected<VerifiedArtifact, DomainError> download_verified_artifact(
    InstallState& installs, const UpdateManifest& manifest, const UpdateArtifact& artifact,
    std::string_view public_key_pem, std::uint64_t generation, const ProgressSink& progress,
    const std::string& target);

// The whole install, one at a time. With `shown`, only that version is installed: an offer that
// changed since the operator saw it is refused ("offer_changed"), so that the install never puts
// in place another build than the one the screen named.
std::expected<UpdateInstallResult, DomainError> install(
    AppState& state, InstallState& installs, const ProgressSink& progress,
    std::optional<std::string_view> shown = std::nullopt);

// Where a restart goes: the window shell ends its loop and starts `path` with the original
// arguments. Installed by start-up.
using RestartSink = std::function<void(const std::string& path)>;
void set_restart_sink(RestartSink sink);
// Refused until an update is in place; otherwise stops every child (`stop_children`) and hands
// the program's path to the restart sink.
std::expected<void, DomainError> restart(const InstallState& installs,
                                         const std::function<void()>& stop_children);

}  // namespace klv::app_update

template <>
struct klv::records::Schema<klv::app_update::UpdateInstallResult> {
    using R = klv::app_update::UpdateInstallResult;
    static constexpr std::string_view name = "UpdateInstallResult";
    static constexpr auto fields = std::tuple{
        field("version", &R::version), field("requiresRestart", &R::requires_restart),
        field("installerLaunched", &R::installer_launched), field("statusCode", &R::status_code),
        field("statusMessage", &R::status_message)};
};
