#include "updates/app_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "account/http/http.hpp"
#include "account/http/url.hpp"
#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "store/settings/settings_store.hpp"
#include "updates/app_update_install.hpp"

#ifndef KLV_UPDATE_MANIFEST_URL
#define KLV_UPDATE_MANIFEST_URL ""
#endif
#ifndef KLV_UPDATE_BETA_MANIFEST_URL
#define KLV_UPDATE_BETA_MANIFEST_URL ""
#endif
#ifndef KLV_UPDATE_KEY_PEM
#define KLV_UPDATE_KEY_PEM ""
#endif

namespace klv::app_update {

namespace {

constexpr std::string_view kTooLarge = "update manifest exceeds the 512 KiB safety limit";

struct Seams {
    std::mutex mutex;
    std::optional<Configuration> configuration;
    std::optional<std::string> executable;
};
Seams& seams() {
    static Seams s;
    return s;
}

Configuration current_configuration() {
    std::lock_guard lock(seams().mutex);
    if (seams().configuration) return *seams().configuration;
    return {KLV_UPDATE_MANIFEST_URL, KLV_UPDATE_BETA_MANIFEST_URL, KLV_UPDATE_KEY_PEM};
}

std::string trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

bool digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view reason(int status) {
    switch (status) {
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool selected_beta(AppState& state) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    return settings && settings->update_channel == settings::UpdateChannel::beta;
}

std::expected<std::uint64_t, std::string> parse_version_number(std::string_view text) {
    if (!digits(text)) return std::unexpected("version numeric component is invalid");
    if (text.size() > 1 && text.front() == '0')
        return std::unexpected("version numeric component cannot contain leading zeroes");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::unexpected("version numeric component is too large");
    return value;
}

std::expected<SemVer, std::string> SemVer::parse(std::string_view input) {
    std::string text = trimmed(input);
    std::string_view s = text;
    while (s.starts_with('v'))
        s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    std::string_view core = s;
    std::optional<std::string_view> pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        pre = s.substr(dash + 1);
    }
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const auto dot = core.find('.', at);
        pieces.push_back(core.substr(at, dot == std::string_view::npos ? dot : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    SemVer v;
    std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= pieces.size()) return std::unexpected("version must contain major.minor.patch");
        auto n = parse_version_number(pieces[i]);
        if (!n) return std::unexpected(n.error());
        *slots[i] = *n;
    }
    if (pieces.size() > 3) return std::unexpected("version has too many numeric components");
    if (!pre) return v;
    if (pre->empty()) return std::unexpected("pre-release identifier is empty");
    for (std::size_t at = 0;;) {
        const auto dot = pre->find('.', at);
        const auto id = pre->substr(at, dot == std::string_view::npos ? dot : dot - at);
        const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        if (!ok) return std::unexpected("pre-release identifier is invalid");
        if (digits(id)) {
            if (id.size() > 1 && id.front() == '0')
                return std::unexpected(
                    "numeric pre-release identifiers cannot contain leading zeroes");
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
            if (ec != std::errc() || end != id.data() + id.size())
                return std::unexpected("numeric pre-release identifier is too large");
            v.pre.push_back({value});
        } else {
            v.pre.push_back({std::string(id)});
        }
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return v;
}

std::strong_ordering SemVer::compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release is greater than its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (a.pre.empty()) return std::strong_ordering::equal;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto& x = a.pre[i].value;
        const auto& y = b.pre[i].value;
        if (x.index() != y.index())
            return x.index() == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        if (x.index() == 0) {
            if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
        } else {
            if (auto c = std::get<1>(x).compare(std::get<1>(y)); c != 0)
                return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

std::optional<std::pair<std::string, std::string>> configured() {
    const auto c = current_configuration();
    auto url = trimmed(c.stable_url);
    auto key = trimmed(c.public_key_pem);
    if (url.empty() || key.empty()) return std::nullopt;
    return std::pair{std::move(url), std::move(key)};
}

std::expected<std::string, DomainError> https_url(std::string_view text, std::string_view field) {
    auto parsed = url::parse(text);
    if (!parsed)
        return std::unexpected(
            DomainError::validation(std::string(field), "invalid URL: the text is not a URL"));
    if (parsed->scheme != "https" || !parsed->username.empty() || parsed->password)
        return std::unexpected(DomainError::validation(
            std::string(field),
            "production update URLs must use HTTPS without embedded credentials"));
    return std::string(text);
}

std::optional<std::string> running_appimage() {
    std::optional<std::string> candidate;
    if (const char* env = std::getenv("APPIMAGE")) {
        candidate = env;
    } else {
        std::optional<std::string> exe;
        {
            std::lock_guard lock(seams().mutex);
            exe = seams().executable;
        }
        if (!exe) {
            std::error_code ec;
            auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return std::nullopt;
            exe = self.string();
        }
        const auto name = std::filesystem::path(*exe).filename().string();
        if (!utf8::is_valid(name) || name.size() < 9) return std::nullopt;
        if (!ascii::iequals(std::string_view(name).substr(name.size() - 9), ".appimage"))
            return std::nullopt;
        candidate = *exe;
    }
    if (!regular_file(*candidate)) return std::nullopt;
    return candidate;
}

namespace {
// The folders a package manager installs programs into. A copy elsewhere (a build folder, an
// unpacked archive in the home folder) was installed by none and must not be told to use one.
bool in_system_folder(std::string_view path) {
    // /usr/local is where a copy built from source is installed by hand.
    if (path.starts_with("/usr/local/")) return false;
    static constexpr std::string_view kFolders[] = {
        "/usr/",  "/bin/",       "/sbin/",      "/opt/",
        "/snap/", "/nix/store/", "/gnu/store/", "/var/lib/flatpak/",
        "/app/"};
    return std::any_of(std::begin(kFolders), std::end(kFolders),
                       [&](std::string_view folder) { return path.starts_with(folder); });
}

std::string running_executable() {
    {
        std::lock_guard lock(seams().mutex);
        if (seams().executable) return *seams().executable;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}
}  // namespace

std::string install_mode() {
    if (running_appimage()) return "appimage";
    return in_system_folder(running_executable()) ? "package_manager" : "unpackaged";
}

DomainError unpackaged_install_refused(std::string_view version) {
    return DomainError::validation(
        "updater",
        fmt::format("Kelvantrim {} is available. This copy is neither an AppImage nor a system "
                    "package, so it cannot update itself: download the new version from the "
                    "Kelvantrim website.",
                    version));
}

Channel choose_channel(bool beta_selected) {
    const auto c = current_configuration();
    const auto beta = trimmed(c.beta_url);
    if (beta_selected && !beta.empty()) return {true, false, beta};
    return {false, beta_selected, trimmed(c.stable_url)};
}

std::optional<std::string> channel_refusal(bool beta, const SemVer& offered,
                                           std::string_view version) {
    if (beta || offered.pre.empty()) return std::nullopt;
    return fmt::format(
        "The stable channel offered {}, a pre-release: a copy on the stable channel installs only "
        "stable versions.",
        version);
}

std::expected<std::pair<UpdateManifest, std::string>, DomainError> fetch_manifest(bool beta) {
    auto config = configured();
    if (!config)
        return std::unexpected(
            DomainError::validation("updater", "signed updates are not configured in this build"));
    const auto channel = choose_channel(beta);
    auto url = https_url(channel.url, "update_manifest_url");
    if (!url) return std::unexpected(url.error());
    http::Options options;
    options.total_timeout = std::chrono::seconds(20);
    options.connect_timeout = std::chrono::seconds(20);
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(DomainError::internal(client.error()));
    http::Request request;
    request.url = *url;
    request.headers = {{"Accept", "application/json"}};
    http::LimitedBody body(kManifestLimit);
    auto sent = client->send(request, body);
    const auto& head = body.reply_head();
    if (!sent && sent.error().kind == http::FailureKind::Stopped && head.status >= 200 &&
        head.status <= 299 && body.too_large())
        return std::unexpected(DomainError::remote(kTooLarge));
    if (!sent && (sent.error().kind == http::FailureKind::Send ||
                  sent.error().kind == http::FailureKind::Setup ||
                  sent.error().kind == http::FailureKind::Cancelled))
        return std::unexpected(DomainError::remote(
            fmt::format("update manifest request failed: {}", sent.error().detail)));
    if (head.status < 200 || head.status > 299) {
        const auto phrase = reason(head.status);
        return std::unexpected(DomainError::remote(
            phrase.empty()
                ? fmt::format("update manifest returned HTTP {}", head.status)
                : fmt::format("update manifest returned HTTP {} {}", head.status, phrase)));
    }
    if (body.too_large()) return std::unexpected(DomainError::remote(kTooLarge));
    if (!sent)
        return std::unexpected(DomainError::remote(
            fmt::format("failed to read update manifest: {}", sent.error().detail)));
    auto manifest = records::read<UpdateManifest>(std::string_view(body.body()));
    if (!manifest)
        return std::unexpected(DomainError::remote(
            fmt::format("update manifest is invalid JSON: {}", manifest.error().message())));
    if (auto v = SemVer::parse(manifest->version); !v)
        return std::unexpected(
            DomainError::remote(fmt::format("update manifest version is invalid: {}", v.error())));
    return std::pair{std::move(*manifest), config->second};
}

std::expected<UpdateStatus, DomainError> check(AppState& state) {
    UpdateStatus status;
    status.current_version = std::string(app_info::kVersion);
    status.target = std::string(kTarget);
    status.install_mode = install_mode();
    const auto channel = choose_channel(selected_beta(state));
    status.channel = channel.beta ? "beta" : "stable";
    status.channel_fallback = channel.fallback;
    if (!configured()) {
        status.status_code = "not_configured";
        status.status_message = "Signed updates are not configured in this build.";
        return status;
    }
    auto fetched = fetch_manifest(channel.beta);
    if (!fetched) return std::unexpected(fetched.error());
    const auto& manifest = fetched->first;
    auto current = SemVer::parse(status.current_version);
    if (!current)
        return std::unexpected(DomainError::internal(
            fmt::format("installed application version is invalid: {}", current.error())));
    auto offered = SemVer::parse(manifest.version);
    if (!offered)
        return std::unexpected(DomainError::remote(
            fmt::format("update manifest version is invalid: {}", offered.error())));
    status.configured = true;
    status.version = manifest.version;
    status.notes = manifest.notes;
    status.published_at = manifest.pub_date;
    const bool newer = SemVer::compare(*offered, *current) == std::strong_ordering::greater;
    const bool artifact = manifest.platforms.contains(status.target);
    if (auto refusal = channel_refusal(channel.beta, *offered, manifest.version);
        refusal && newer) {
        status.status_code = "prerelease_on_stable";
        status.status_message = std::move(*refusal);
    } else if (!newer) {
        status.status_code = "up_to_date";
        status.status_message = "Kelvantrim is up to date.";
    } else if (!artifact) {
        status.status_code = "no_build_for_platform";
        status.status_message = fmt::format(
            "Kelvantrim {} has been released, but not yet for this platform.", manifest.version);
    } else if (auto problem = signature_problem(manifest.platforms.at(status.target).signature,
                                                fetched->second)) {
        // The file itself is checked only once it is downloaded, but a signature that cannot
        // verify anything is known now: such an offer is not called signed nor offered.
        status.status_code = "signature_invalid";
        status.status_message = fmt::format(
            "Kelvantrim {} is announced, but its signature cannot be verified ({}): it is not "
            "offered for install.",
            manifest.version, *problem);
    } else if (status.install_mode == "unpackaged") {
        status.available = true;
        status.status_code = "available_for_download";
        status.status_message = unpackaged_install_refused(manifest.version).message();
    } else if (status.install_mode == "package_manager") {
        status.available = true;
        status.status_code = "available_via_package_manager";
        status.status_message = fmt::format(
            "Kelvantrim {} is available. This copy was installed from a system package: update it "
            "with your package manager or download it from the Kelvantrim website.",
            manifest.version);
    } else {
        status.available = true;
        status.status_code = "available";
        status.status_message = "A signed Kelvantrim update is available.";
    }
    return status;
}

namespace testing {
void set_configuration(std::optional<Configuration> configuration) {
    std::lock_guard lock(seams().mutex);
    seams().configuration = std::move(configuration);
}
void set_running_executable(std::optional<std::string> path) {
    std::lock_guard lock(seams().mutex);
    seams().executable = std::move(path);
}
}  // namespace testing

}  // namespace klv::app_update
