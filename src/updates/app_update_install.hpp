#pragma once
// Installing a newer signed build over the AppImage copy: the download with progress and cancel,
// the Ed25519 check over the file with its version and platform, and the atomic replacement.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
inline constexpr std::uint64_t kReserveLimit = 8'388'608;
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

// Bytes that grow in place: the block is resized with realloc, which moves a large block's pages
// rather than copying them, so a file of n bytes never needs 2n of memory while it arrives.
class GrowingBytes {
  public:
    GrowingBytes() = default;
    GrowingBytes(GrowingBytes&& other) noexcept;
    GrowingBytes& operator=(GrowingBytes&& other) noexcept;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;
    ~GrowingBytes();
    void reserve(std::size_t capacity);
    void append(std::string_view bytes);
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A downloaded file whose signature was checked: the signed message stays in its one buffer and
// the file is the part after the header.
class VerifiedArtifact {
  public:
    VerifiedArtifact(GrowingBytes message, std::size_t header)
        : message_(std::move(message)), header_(header) {}
    std::span<const std::uint8_t> bytes() const {
        return {message_.data() + header_, message_.size() - header_};
    }

  private:
    GrowingBytes message_;
    std::size_t header_;
};

// The signed message while it is built: header then file, in one buffer.
class SignedDownload {
  public:
    SignedDownload(std::string_view version, std::string_view target,
                   std::optional<std::uint64_t> announced);
    // False (with the error) once the file would pass the safety limit.
    std::expected<void, DomainError> append(std::string_view bytes);
    std::uint64_t file_size() const { return buffer_.size() - header_; }
    // The file after a strict Ed25519 check of the whole message.
    std::expected<VerifiedArtifact, DomainError> verify(std::string_view signature_text,
                                                        std::string_view public_key_pem) &&;

  private:
    GrowingBytes buffer_;
    std::size_t header_ = 0;
};

// The temporary file beside the AppImage; deleted when dropped uncommitted.
class PendingReplacement {
  public:
    explicit PendingReplacement(std::string path) : path_(std::move(path)) {}
    PendingReplacement(const PendingReplacement&) = delete;
    PendingReplacement& operator=(const PendingReplacement&) = delete;
    ~PendingReplacement();
    const std::string& path() const { return path_; }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool committed_ = false;
};

// "." + name + ".kelvantrim-update-" + 32 hexadecimal digits, in the AppImage's folder.
std::string temporary_name(const std::string& appimage);

// Writes `file` beside `appimage` (0600 until its final bits are set on the open descriptor),
// syncs it and renames it over `appimage`.
std::expected<void, DomainError> replace_file(const std::string& appimage,
                                              std::span<const std::uint8_t> file);

using ProgressSink = std::function<void(const nlohmann::json&)>;

// Downloads the artifact and verifies it; `generation` is this install's number.
std::expected<VerifiedArtifact, DomainError> download_verified_artifact(
    const UpdateManifest& manifest, const UpdateArtifact& artifact, std::string_view public_key_pem,
    std::uint64_t generation, const ProgressSink& progress);

// The whole install, one at a time. With `shown`, only that version is installed: an offer that
// changed since the operator saw it is refused ("offer_changed"), so that the install never puts
// in place another build than the one the screen named.
std::expected<UpdateInstallResult, DomainError> install(
    AppState& state, const ProgressSink& progress,
    std::optional<std::string_view> shown = std::nullopt);
// True when an install was running and has been asked to stop.
bool cancel();
bool restart_ready();

// Where a restart goes: the window shell ends its loop and starts `path` with the original
// arguments. Installed by start-up.
using RestartSink = std::function<void(const std::string& path)>;
void set_restart_sink(RestartSink sink);
// Refused until an update is in place; otherwise stops every child (`stop_children`) and hands
// the program's path to the restart sink.
std::expected<void, DomainError> restart(const std::function<void()>& stop_children);

namespace testing {
void reset_install_state();
}  // namespace testing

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
