#include "updates/app_update_install.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "account/http/http.hpp"
#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::app_update {

namespace {

constexpr std::string_view kTooLarge = "update artifact exceeds the 512 MiB safety limit";

DomainError cancelled_error() {
    return update_error(DomainError::remote("update download cancelled"), "cancelled");
}

std::string os_error(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Writes the body into the signed download's part file, reporting progress on the way.
class ArtifactReceiver final : public http::Receiver {
  public:
    ArtifactReceiver(const UpdateManifest& manifest, const ProgressSink& progress,
                     const std::string& target)
        : manifest_(manifest), progress_(progress), target_(target) {}

    bool head(const http::Head& head) override {
        head_ = head;
        if (head.status < 200 || head.status > 299) return false;
        if (head.content_length && *head.content_length > kArtifactLimit) {
            error_ = DomainError::remote(kTooLarge);
            return false;
        }
        auto download =
            SignedDownload::create(manifest_.version, kTarget, target_, head.content_length);
        if (!download) {
            error_ = download.error();
            return false;
        }
        download_.emplace(std::move(*download));
        send(0);
        last_ = std::chrono::steady_clock::now();
        return true;
    }
    bool chunk(std::string_view bytes) override {
        if (auto ok = download_->append(bytes); !ok) {
            error_ = ok.error();
            return false;
        }
        since_ += bytes.size();
        const auto now = std::chrono::steady_clock::now();
        if (since_ >= 262'144 && now - last_ >= std::chrono::milliseconds(150)) {
            send(download_->file_size());
            since_ = 0;
            last_ = now;
        }
        return true;
    }
    void send(std::uint64_t downloaded) const {
        nlohmann::json total = nullptr;
        if (head_.content_length) total = *head_.content_length;
        progress_(
            nlohmann::json{{"phase", "downloading"}, {"downloaded", downloaded}, {"total", total}});
    }

    const UpdateManifest& manifest_;
    const ProgressSink& progress_;
    const std::string& target_;
    http::Head head_;
    std::optional<SignedDownload> download_;
    std::optional<DomainError> error_;
    std::uint64_t since_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// The signed message laid out in one stretch of addresses for the one-shot check: the header
// copied into anonymous pages that end where the part file's pages, mapped read-only, begin. The
// file's pages come from the page cache and go back to it; none is copied.
class MappedMessage {
  public:
    static std::expected<MappedMessage, DomainError> map(std::string_view header, int fd,
                                                         std::uint64_t size) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t lead = (header.size() + page - 1) / page * page;
        if (size > std::numeric_limits<std::size_t>::max() - lead)
            return std::unexpected(DomainError::remote(kTooLarge));
        const std::size_t length = lead + static_cast<std::size_t>(size);
        void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            return std::unexpected(DomainError::internal(os_error("map update file")));
        MappedMessage mapped(static_cast<std::uint8_t*>(base), length, lead - header.size());
        if (size > 0) {
            void* file = ::mmap(mapped.base_ + lead, static_cast<std::size_t>(size), PROT_READ,
                                MAP_PRIVATE | MAP_FIXED, fd, 0);
            if (file == MAP_FAILED)
                return std::unexpected(DomainError::internal(os_error("map update file")));
            (void)::madvise(file, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
        }
        std::memcpy(mapped.base_ + mapped.start_, header.data(), header.size());
        return mapped;
    }
    MappedMessage(MappedMessage&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)),
          length_(std::exchange(other.length_, 0)),
          start_(other.start_) {}
    MappedMessage& operator=(MappedMessage&&) = delete;
    MappedMessage(const MappedMessage&) = delete;
    MappedMessage& operator=(const MappedMessage&) = delete;
    ~MappedMessage() {
        if (base_) ::munmap(base_, length_);
    }
    vault_crypto::ByteView bytes() const { return {base_ + start_, length_ - start_}; }

  private:
    MappedMessage(std::uint8_t* base, std::size_t length, std::size_t start)
        : base_(base), length_(length), start_(start) {}
    std::uint8_t* base_;
    std::size_t length_;
    std::size_t start_;
};

std::string status_text(int status) {
    switch (status) {
        case 301:
            return "301 Moved Permanently";
        case 302:
            return "302 Found";
        case 307:
            return "307 Temporary Redirect";
        case 308:
            return "308 Permanent Redirect";
        case 400:
            return "400 Bad Request";
        case 401:
            return "401 Unauthorized";
        case 403:
            return "403 Forbidden";
        case 404:
            return "404 Not Found";
        case 429:
            return "429 Too Many Requests";
        case 500:
            return "500 Internal Server Error";
        case 502:
            return "502 Bad Gateway";
        case 503:
            return "503 Service Unavailable";
        case 504:
            return "504 Gateway Timeout";
        default:
            return std::to_string(status);
    }
}

}  // namespace

DomainError update_error(const DomainError& error, std::string_view status_code) {
    auto context = error.context();
    context["statusCode"] = std::string(status_code);
    // The code is one of the constant codes of the kinds this module raises.
    const auto code = error.code();
    if (code == "validation.invalid_value")
        return DomainError::sync("validation.invalid_value", error.message(), error.retryable(),
                                 std::move(context));
    return DomainError::sync("remote.operation_failed", error.message(), error.retryable(),
                             std::move(context));
}

DomainError package_install_refused(std::string_view version) {
    return update_error(
        DomainError::validation(
            "updater",
            fmt::format(
                "Kelvantrim {} is available. This copy was installed from a system package: "
                "update it with your package manager or download it from the Kelvantrim "
                "website.",
                version)),
        "available_via_package_manager");
}

PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

PendingReplacement::~PendingReplacement() {
    if (!committed_) ::unlink(path_.c_str());
}

std::expected<PartFile, DomainError> PartFile::create(const std::string& target) {
    PendingReplacement pending(temporary_name(target));
    const int fd = ::open(pending.path().c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        pending.commit();  // nothing was created, and the name may be another's
        return std::unexpected(DomainError::internal(os_error("create update file")));
    }
    return PartFile(std::move(pending), fd);
}

PartFile::PartFile(PartFile&& other) noexcept
    : pending_(std::move(other.pending_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, DomainError> PartFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(DomainError::internal(os_error("write update file")));
        done += static_cast<std::size_t>(n);
    }
    size_ += bytes.size();
    return {};
}

std::expected<void, DomainError> PartFile::replace(const std::string& target) && {
    const auto fail = [](std::string_view what) {
        return std::unexpected(DomainError::internal(os_error(what)));
    };
    if (::fsync(fd_) != 0) return fail("sync update file");
    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? ((st.st_mode & 07777) | 0111) : 0755;
    if (::fchmod(fd_, mode) != 0) return fail("set update file permissions");
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("close update file");
    if (::rename(path().c_str(), target.c_str()) != 0)
        return fail("could not atomically replace file");
    pending_.commit();
    const auto dir = std::filesystem::path(target).parent_path().string();
    if (const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return {};
}

std::expected<SignedDownload, DomainError> SignedDownload::create(
    std::string_view version, std::string_view platform, const std::string& target,
    std::optional<std::uint64_t> announced) {
    std::string header(kSignatureLabel);
    header += version;
    header.push_back('\0');
    header += platform;
    header.push_back('\0');
    auto part = PartFile::create(target);
    if (!part) return std::unexpected(part.error());
    return SignedDownload(std::move(header), std::move(*part), announced);
}

std::expected<void, DomainError> SignedDownload::append(std::string_view bytes) {
    const auto after = part_.size() + bytes.size();
    if (after > kArtifactLimit) return std::unexpected(DomainError::remote(kTooLarge));
    if (announced_ && after > *announced_)
        return std::unexpected(DomainError::remote(
            fmt::format("the update site sent more than the {} bytes it announced", *announced_)));
    return part_.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

namespace {

std::string_view trimmed_signature(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    return first == std::string_view::npos
               ? std::string_view()
               : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string> signature_problem(std::string_view signature_text,
                                             std::string_view public_key_pem) {
    if (!account::parse_verifying_key(public_key_pem))
        return "the update key of this build is not an Ed25519 public key";
    signature_text = trimmed_signature(signature_text);
    auto signature = base64::decode(signature_text, true);
    if (!signature || signature_text.empty())
        return "update artifact signature is not valid base64";
    if (signature->size() != 64) return "update artifact signature has the wrong length";
    return std::nullopt;
}

std::expected<VerifiedArtifact, DomainError> SignedDownload::verify(
    std::string_view signature_text, std::string_view public_key_pem) && {
    if (announced_ && part_.size() != *announced_)
        return std::unexpected(DomainError::remote(fmt::format(
            "the update site sent {} of the {} bytes it announced", part_.size(), *announced_)));
    auto key = account::parse_verifying_key(public_key_pem);
    if (!key)
        return std::unexpected(DomainError::internal(
            "embedded update public key is invalid: not an Ed25519 public key in PEM"));
    if (auto problem = signature_problem(signature_text, public_key_pem))
        return std::unexpected(DomainError::remote(*problem));
    auto signature = base64::decode(trimmed_signature(signature_text), true);
    std::array<std::uint8_t, 32> public_key{};
    std::copy(key->begin(), key->end(), public_key.begin());
    auto message = MappedMessage::map(header_, part_.descriptor(), part_.size());
    if (!message) return std::unexpected(message.error());
    if (!vault_crypto::ed25519_verify(public_key, message->bytes(),
                                      std::span<const std::uint8_t, 64>(signature->data(), 64)))
        return std::unexpected(
            DomainError::remote("update artifact signature verification failed"));
    return VerifiedArtifact(std::move(part_));
}

std::string temporary_name(const std::string& appimage) {
    const std::filesystem::path p(appimage);
    auto uuid = uuid_v4();
    std::erase(uuid, '-');
    const auto name = utf8::to_lossy(p.filename().string());
    return (p.parent_path() / ("." + name + ".kelvantrim-update-" + uuid)).string();
}

std::expected<void, DomainError> replace_file(const std::string& appimage,
                                              std::span<const std::uint8_t> file) {
    auto part = PartFile::create(appimage);
    if (!part) return std::unexpected(part.error());
    if (auto written = part->write(file); !written) return std::unexpected(written.error());
    return std::move(*part).replace(appimage);
}

std::expected<VerifiedArtifact, DomainError> download_verified_artifact(
    InstallState& installs, const UpdateManifest& manifest, const UpdateArtifact& artifact,
    std::string_view public_key_pem, std::uint64_t generation, const ProgressSink& progress,
    const std::string& target) {
    auto url = https_url(artifact.url, "update_artifact_url");
    if (!url) return std::unexpected(url.error());
    http::Options options;
    options.connect_timeout = std::chrono::seconds(20);
    options.total_timeout = std::chrono::milliseconds(0);
    options.stall_timeout = std::chrono::seconds(20);
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(DomainError::internal(client.error()));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(installs.cancel_mutex_);
        installs.cancel_flag_ = flag;
    }
    // A cancel that arrived before the flag was published is seen here.
    if (installs.cancelled(generation)) return std::unexpected(cancelled_error());
    http::Request request;
    request.url = *url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.cancel = flag;
    ArtifactReceiver receiver(manifest, progress, target);
    auto sent = client->send(request, receiver);
    {
        std::lock_guard lock(installs.cancel_mutex_);
        installs.cancel_flag_.reset();
    }
    if (installs.cancelled(generation)) return std::unexpected(cancelled_error());
    // The application's shutdown stops the transfer as a cancel does.
    if (!sent && sent.error().kind == http::FailureKind::Cancelled)
        return std::unexpected(cancelled_error());
    if (receiver.error_) return std::unexpected(*receiver.error_);
    if (!sent && (sent.error().kind == http::FailureKind::Send ||
                  sent.error().kind == http::FailureKind::Setup))
        return std::unexpected(
            DomainError::remote(fmt::format("update download failed: {}", sent.error().detail)));
    if (receiver.head_.status < 200 || receiver.head_.status > 299)
        return std::unexpected(DomainError::remote(
            fmt::format("update download returned HTTP {}", status_text(receiver.head_.status))));
    if (!sent)
        return std::unexpected(DomainError::remote(
            fmt::format("failed to read update artifact: {}", sent.error().detail)));
    receiver.send(receiver.download_->file_size());
    progress(nlohmann::json{{"phase", "verifying"}});
    return std::move(*receiver.download_).verify(artifact.signature, public_key_pem);
}

bool InstallState::cancelled(std::uint64_t generation) const {
    return cancelled_generation_.load() == generation;
}

std::expected<UpdateInstallResult, DomainError> install(AppState& state, InstallState& installs,
                                                        const ProgressSink& progress,
                                                        std::optional<std::string_view> shown) {
    if (installs.installing_.exchange(true))
        return std::unexpected(DomainError::validation(
            "updater", "an update is already being downloaded or installed"));
    const auto generation = installs.next_generation_.fetch_add(1);
    installs.active_generation_.store(generation);
    struct Reset {
        InstallState& installs;
        ~Reset() {
            installs.active_generation_.store(0);
            installs.installing_.store(false);
        }
    } reset{installs};
    const auto channel = choose_channel(selected_beta(state));
    auto fetched = fetch_manifest(channel.beta);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& [manifest, key] = *fetched;
    if (shown && manifest.version != *shown)
        return std::unexpected(update_error(
            DomainError::validation(
                "version", fmt::format("The update site now offers {} instead of {}: check again "
                                       "to see the new offer before installing it.",
                                       manifest.version, *shown)),
            "offer_changed"));
    auto current = SemVer::parse(app_info::kVersion);
    if (!current)
        return std::unexpected(DomainError::internal(
            fmt::format("installed application version is invalid: {}", current.error())));
    auto offered = SemVer::parse(manifest.version);
    if (!offered)
        return std::unexpected(DomainError::remote(
            fmt::format("update manifest version is invalid: {}", offered.error())));
    if (SemVer::compare(*offered, *current) != std::strong_ordering::greater)
        return std::unexpected(update_error(
            DomainError::validation("version", "manifest does not contain a newer version"),
            "up_to_date"));
    if (auto refusal = channel_refusal(channel.beta, *offered, manifest.version))
        return std::unexpected(update_error(DomainError::validation("version", std::move(*refusal)),
                                            "prerelease_on_stable"));
    const auto artifact = manifest.platforms.find(std::string(kTarget));
    if (artifact == manifest.platforms.end())
        return std::unexpected(
            update_error(DomainError::remote(fmt::format(
                             "update manifest does not provide an artifact for {}", kTarget)),
                         "no_build_for_platform"));
    if (const auto mode = install_mode(); mode == "package_manager")
        return std::unexpected(package_install_refused(manifest.version));
    else if (mode == "unpackaged")
        return std::unexpected(
            update_error(unpackaged_install_refused(manifest.version), "available_for_download"));
    auto appimage = running_appimage();
    if (!appimage) return std::unexpected(package_install_refused(manifest.version));
    // A link (APPIMAGE naming one) stays a link: the build it points to is the one replaced, in
    // its own folder, where the download's part file is written too.
    std::error_code resolved_error;
    const auto resolved = std::filesystem::canonical(*appimage, resolved_error);
    if (resolved_error)
        return std::unexpected(DomainError::internal(
            fmt::format("could not resolve {}: {}", *appimage, resolved_error.message())));
    auto file = download_verified_artifact(installs, manifest, artifact->second, key, generation,
                                           progress, resolved.string());
    if (!file) return std::unexpected(file.error());
    if (installs.cancelled(generation)) return std::unexpected(cancelled_error());
    progress(nlohmann::json{{"phase", "installing"}});
    if (auto replaced = std::move(*file).replace(resolved.string()); !replaced)
        return std::unexpected(replaced.error());
    installs.restart_ready_.store(true);
    return UpdateInstallResult{
        manifest.version, true, false, "appimage_installed",
        "Verified AppImage installed. Restart Kelvantrim to run the new version."};
}

bool InstallState::cancel() {
    const auto active = active_generation_.load();
    if (active == 0) return false;
    cancelled_generation_.store(active);
    std::lock_guard lock(cancel_mutex_);
    if (cancel_flag_) cancel_flag_->store(true);
    return true;
}

bool InstallState::restart_ready() const {
    return restart_ready_.load();
}

namespace {
std::mutex g_restart_mutex;
RestartSink g_restart_sink;
}  // namespace

void set_restart_sink(RestartSink sink) {
    std::lock_guard lock(g_restart_mutex);
    g_restart_sink = std::move(sink);
}

std::expected<void, DomainError> restart(const InstallState& installs,
                                         const std::function<void()>& stop_children) {
    if (!installs.restart_ready())
        return std::unexpected(
            DomainError::validation("updater", "no installed update is waiting for a restart"));
    RestartSink sink;
    {
        std::lock_guard lock(g_restart_mutex);
        sink = g_restart_sink;
    }
    if (!sink) return std::unexpected(DomainError::internal("no restart sink is installed"));
    std::string path;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        path = appimage;
    else
        path = std::filesystem::read_symlink("/proc/self/exe").string();
    stop_children();
    sink(path);
    return {};
}

}  // namespace klv::app_update
