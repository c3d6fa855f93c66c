#include "inventory/external_secrets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_info.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "os/shell.hpp"
#include "store/keyring/keyring.hpp"
#include "store/redaction/redaction.hpp"

extern char** environ;

namespace klv::external_secrets {
namespace {

using vault_crypto::wipe;

std::atomic<std::int64_t> g_program_limit_ms{30000};

// A JSON value whose texts and containers wipe their memory when freed: the parsed Vault reply
// holds the secret.
using WipingJson = nlohmann::basic_json<std::map, std::vector, Secret, bool, std::int64_t,
                                        std::uint64_t, double, vault_crypto::WipingAllocator>;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A std::string that is overwritten before it is freed (the stored settings, a session).
struct Wiped {
    std::string value;
    explicit Wiped(std::string v) : value(std::move(v)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(value.data(), value.size()); }
};

// ---- outside programs ----------------------------------------------------------------------

struct ProgramRun {
    process_group::ExitStatus status;
    Secret out;
    std::string err;
};

// Reads what the pipe holds into `into`, keeping at most `cap` bytes (`keep_tail` keeps the
// newest ones); false at end of file or on an error.
template <class S>
bool drain(int fd, S& into, std::size_t cap, bool keep_tail, bool& overflow) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (into.size() + got > cap) {
                overflow = true;
                if (keep_tail) {
                    into.append(buffer, got);
                    into.erase(0, into.size() - cap);
                }
            } else {
                into.append(buffer, got);
            }
            wipe(buffer, got);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return false;
    }
}

// Runs the program without a shell in its own process group, standard input from /dev/null,
// with exactly `env`; its standard output is captured (bounded) into a wiping buffer. After the
// limit the whole group is killed and reaped.
std::expected<ProgramRun, std::string> run_program(std::string_view label,
                                                   const std::vector<std::string>& argv,
                                                   std::vector<std::string> env) {
    const std::string name = std::filesystem::path(argv.front()).filename().string();
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto fail_errno = [&](std::string_view what) {
        return std::unexpected(
            fmt::format("{}: cannot start {}: {}: {}", label, name, what, std::strerror(errno)));
    };
    if (::pipe2(out, O_CLOEXEC) != 0) return fail_errno("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        auto failed = fail_errno("pipe");
        close_fd(out[0]);
        close_fd(out[1]);
        return failed;
    }
    // Only our ends read without blocking: a program whose output blocks on a full pipe must
    // wait, not fail with EAGAIN.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    process_group::SpawnOptions options;
    options.env = std::move(env);
    options.stdin_fd = null_fd;
    options.stdout_fd = out[1];
    options.stderr_fd = err[1];
    auto child = process_group::spawn(argv, options);
    for (auto& entry : *options.env)
        wipe(entry.data(), entry.size());
    close_fd(null_fd);
    close_fd(out[1]);
    close_fd(err[1]);
    if (!child) {
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(
            fmt::format("{}: cannot start {}: {}", label, name, child.error().display()));
    }

    ProgramRun run;
    // A secret is short; an answer this long is not one.
    bool out_overflow = false;
    bool err_overflow = false;
    const auto limit = std::chrono::milliseconds(g_program_limit_ms.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<process_group::ExitStatus> ended;
    while (out[0] >= 0 || err[0] >= 0 || !ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 20)));
        if (ready < 0 && errno != EINTR) break;
        if (out[0] >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !drain(out[0], run.out, kReplyLimit, false, out_overflow))
            close_fd(out[0]);
        if (err[0] >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !drain(err[0], run.err, 16384, true, err_overflow))
            close_fd(err[0]);
        if (out_overflow) break;
        if (!ended) {
            auto status = child->try_wait();
            if (!status) break;
            if (*status) {
                ended = **status;
                // Whatever the program left behind must not keep the pipes open.
                process_group::kill_tree(*child);
            }
        }
    }
    close_fd(out[0]);
    close_fd(err[0]);
    if (out_overflow) {
        process_group::kill_and_reap(*child);
        return std::unexpected(fmt::format("{}: the answer of {} is too long", label, name));
    }
    if (!ended) {
        process_group::kill_and_reap(*child);
        return std::unexpected(fmt::format("{}: {} did not answer within {} seconds", label, name,
                                           (limit.count() + 999) / 1000));
    }
    run.status = *ended;
    return run;
}

// The last non-empty line of a program's error output.
std::string last_line(std::string_view text) {
    std::string_view last;
    while (!text.empty()) {
        const auto at = text.find('\n');
        std::string_view line = text.substr(0, at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (!line.empty()) last = line;
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return utf8::to_lossy(last);
}

// This process's environment, without the variable `drop` when one is named.
std::vector<std::string> environment(std::string_view drop = {}) {
    std::vector<std::string> env;
    const std::string prefix = std::string(drop) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (drop.empty() || !entry.starts_with(prefix)) env.emplace_back(entry);
    }
    return env;
}

std::expected<Secret, std::string> program_secret(std::string_view label, std::string_view tool,
                                                  std::string_view missing,
                                                  std::vector<std::string> args,
                                                  std::vector<std::string> env) {
    auto program = platform::find_in_path(tool);
    if (!program) return std::unexpected(std::string(missing));
    args.insert(args.begin(), program->string());
    auto run = run_program(label, args, std::move(env));
    if (!run) return std::unexpected(std::move(run.error()));
    const std::string name(tool);
    if (run->status.exit_code != 0) {
        std::string why = last_line(run->err);
        if (why.empty())
            why = run->status.term_signal != 0
                      ? fmt::format("{} was ended by signal {}", name, run->status.term_signal)
                      : fmt::format("{} exited with status {}", name, run->status.exit_code);
        return std::unexpected(fmt::format("{}: {}", label, why));
    }
    Secret value = std::move(run->out);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    redaction::register_secret(std::string_view(value.data(), value.size()));
    return value;
}

std::expected<Secret, std::string> one_password(const std::string& reference) {
    return program_secret("1Password", "op",
                          "the 1Password command-line tool (op) is not installed",
                          {"read", reference}, environment());
}

std::expected<Secret, std::string> bitwarden(const std::string& reference) {
    auto session = vault::platform::get_secret(kBitwardenSessionReference);
    if (!session)
        return std::unexpected(
            session.error()
                .context("cannot read the secret manager settings from the OS keyring")
                .display());
    // A session left in the environment by whoever started us is not the one the user saved
    // here, so it never reaches the program.
    auto env = environment("BW_SESSION");
    if (*session) {
        Wiped kept(std::move(**session));
        env.push_back("BW_SESSION=" + kept.value);
    }
    return program_secret("Bitwarden", "bw",
                          "the Bitwarden command-line tool (bw) is not installed",
                          {"get", "password", reference}, std::move(env));
}

// ---- HashiCorp Vault -----------------------------------------------------------------------

bool is_loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

std::once_flag g_curl_once;
bool g_curl_ready = false;

bool curl_ready() {
    std::call_once(g_curl_once, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == 0; });
    return g_curl_ready;
}

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    }
};

struct Reply {
    long status = 0;
    Secret body;
};

struct Sink {
    CURL* curl = nullptr;
    Secret body;
    bool reserved = false;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (!sink->reserved) {
        sink->reserved = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0)
            sink->body.reserve(
                std::min<std::size_t>(static_cast<std::size_t>(announced), kReplyLimit));
    }
    if (n > kReplyLimit || sink->body.size() + n > kReplyLimit) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlEasy() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
    bool add_header(std::string line) {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        wipe(line.data(), line.size());
        if (!next) return false;
        headers = next;
        return true;
    }
};

constexpr std::string_view kVault = "HashiCorp Vault";

std::string vault_error(std::string_view text) {
    return fmt::format("{}: {}", kVault, text);
}

// One GET with the token; the reply body bounded like every reply this application reads.
std::expected<Reply, std::string> vault_get(const std::string& url, const VaultSettings& settings) {
    if (!curl_ready()) return std::unexpected(vault_error("failed to initialize the HTTP client"));
    CurlEasy curl;
    if (!curl.handle) return std::unexpected(vault_error("failed to initialize the HTTP client"));
    if (!curl.add_header("X-Vault-Token: " + settings.token) ||
        (settings.vault_namespace &&
         !curl.add_header("X-Vault-Namespace: " + *settings.vault_namespace)) ||
        !curl.add_header("Accept: application/json"))
        return std::unexpected(vault_error("failed to initialize the HTTP client"));
    Sink sink{.curl = curl.handle};
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string agent = fmt::format("Kelvantrim/{}", app_info::kVersion);
    CURL* h = curl.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect would carry the token to whatever host it names.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 12000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kReplyLimit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode done = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (sink.too_large || done == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(vault_error("commercial service response exceeded size limit"));
    if (done != CURLE_OK) {
        const std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(done);
        // Without a status line nothing was heard from the server at all.
        if (status == 0)
            return std::unexpected(
                vault_error(fmt::format("cannot reach {}: {}", settings.address, cause)));
        return std::unexpected(
            vault_error(fmt::format("failed to read commercial service response: {}", cause)));
    }
    if (!utf8::is_valid(std::string_view(sink.body.data(), sink.body.size())))
        return std::unexpected(vault_error("commercial service returned invalid UTF-8"));
    return Reply{status, std::move(sink.body)};
}

std::expected<Secret, std::string> vault(const std::string& reference) {
    auto parsed = models::vault_reference(reference);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto path = models::vault_request_path(*parsed);
    if (!path) return std::unexpected(std::move(path.error()));
    auto settings = vault_config();
    if (!settings) return std::unexpected(settings.error().display());
    if (!*settings) return std::unexpected(std::string(kVaultNotSetUpMessage));
    // The URL is the stored (and checked) address, "/v1/" and the encoded path only; the field
    // never goes into it.
    const std::string url = (*settings)->address + "/v1/" + *path;
    auto reply = vault_get(url, **settings);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const WipingJson body =
        WipingJson::parse(reply->body.begin(), reply->body.end(), nullptr, false);
    if (reply->status >= 300 && reply->status < 400)
        return std::unexpected(vault_error("unexpected redirect"));
    if (reply->status != 200) {
        if (body.is_object()) {
            auto errors = body.find("errors");
            if (errors != body.end() && errors->is_array() && !errors->empty() &&
                (*errors)[0].is_string()) {
                const auto& text = (*errors)[0].get_ref<const Secret&>();
                if (!utf8::is_blank(std::string_view(text.data(), text.size())))
                    return std::unexpected(vault_error(std::string_view(text.data(), text.size())));
            }
        }
        return std::unexpected(vault_error(fmt::format("HTTP {}", reply->status)));
    }
    if (body.is_discarded()) return std::unexpected(vault_error("the reply is not JSON"));
    const std::string& field = parsed->field;
    const Secret key(field.begin(), field.end());
    // KV version 2 nests the secret's fields one level deeper than version 1.
    const WipingJson* value = nullptr;
    if (body.is_object()) {
        auto data = body.find("data");
        if (data != body.end() && data->is_object()) {
            auto inner = data->find("data");
            if (inner != data->end() && inner->is_object() && inner->contains(key))
                value = &(*inner)[key];
            else if (data->contains(key))
                value = &(*data)[key];
        }
    }
    if (!value) return std::unexpected(vault_error("the secret has no field " + field));
    if (!value->is_string())
        return std::unexpected(vault_error("the field " + field + " is not text"));
    Secret secret = value->get<Secret>();
    redaction::register_secret(std::string_view(secret.data(), secret.size()));
    return secret;
}

}  // namespace

std::optional<models::ExternalSecret> of(const models::Server& server) {
    if (server.auth_type != "password") return std::nullopt;
    return server.ssh_options.external_password;
}

std::optional<models::ExternalSecret> of(const models::ServerInput& input) {
    if (input.auth_type != "password" || !input.ssh_options) return std::nullopt;
    return input.ssh_options->external_password;
}

std::expected<Secret, std::string> fetch(const models::ExternalSecret& secret) {
    if (auto invalid = secret.validate()) return std::unexpected(std::move(*invalid));
    switch (secret.manager) {
        case models::SecretManager::one_password:
            return one_password(secret.reference);
        case models::SecretManager::bitwarden:
            return bitwarden(secret.reference);
        case models::SecretManager::vault:
            return vault(secret.reference);
        case models::SecretManager::unsupported:
            break;
    }
    return std::unexpected(std::string(models::kSecretManagerUnsupportedMessage));
}

Result<std::optional<Secret>> server_password(const models::Server& server,
                                              const CredentialRefLookup& lookup) {
    if (auto external = of(server)) {
        auto fetched = fetch(*external);
        if (!fetched) return std::unexpected(Error(std::move(fetched.error())));
        if (fetched->empty()) return std::optional<Secret>();
        return std::optional<Secret>(std::move(*fetched));
    }
    auto stored = KLV_TRY(lookup(server.id));
    const std::string reference =
        stored && !stored->empty() ? *stored : models::server_secret_ref(server.id);
    auto value = KLV_TRY(vault::platform::get_secret(reference));
    if (!value || value->empty()) return std::optional<Secret>();
    Wiped kept(std::move(*value));
    return std::optional<Secret>(Secret(kept.value.begin(), kept.value.end()));
}

std::optional<std::string> normalized_vault_address(std::string_view address) {
    std::string text(address);
    // Query, fragment and anything curl would quietly repair have no place in the address.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '\\') return std::nullopt;
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (text.empty()) return std::nullopt;
    if (!curl_ready()) return std::nullopt;
    CurlUrl url;
    if (!url.handle || curl_url_set(url.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = url.part(CURLUPART_SCHEME);
    const auto host = url.part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD) || url.part(CURLUPART_OPTIONS) ||
        url.part(CURLUPART_QUERY) || url.part(CURLUPART_FRAGMENT))
        return std::nullopt;
    // The scheme as written, compared without regard to case (curl lower-cases its copy).
    const std::string written = text.substr(0, text.find(':'));
    std::string lower = written;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != *scheme) return std::nullopt;
    if (!text.substr(written.size()).starts_with("://")) return std::nullopt;
    if (*scheme == "https") return text;
    if (*scheme == "http" && is_loopback_host(*host)) return text;
    return std::nullopt;
}

bool is_single_line(std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    return std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

std::expected<VaultSettings, std::pair<std::string, std::string>> checked(VaultSettings settings) {
    auto address = normalized_vault_address(settings.address);
    if (!address) return std::unexpected(std::pair{"address", std::string(kVaultAddressMessage)});
    settings.address = std::move(*address);
    if (!is_single_line(settings.token, 4096))
        return std::unexpected(std::pair{"token", std::string(kVaultTokenMessage)});
    if (settings.vault_namespace && settings.vault_namespace->empty())
        settings.vault_namespace.reset();
    if (settings.vault_namespace) {
        const auto& ns = *settings.vault_namespace;
        auto refused = std::unexpected(std::pair{"namespace", std::string(kVaultNamespaceMessage)});
        if (!utf8::is_valid(ns) || !is_single_line(ns, ns.size())) return refused;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < ns.size(); i += utf8::sequence_length(ns, i))
            ++chars;
        if (chars > 256) return refused;
    }
    return settings;
}

Result<std::optional<VaultSettings>> vault_config() {
    auto stored = vault::platform::get_secret(kVaultSettingsReference);
    if (!stored)
        return std::unexpected(
            stored.error().context("cannot read the secret manager settings from the OS keyring"));
    if (!*stored) return std::optional<VaultSettings>();
    Wiped text(std::move(**stored));
    auto parsed = records::read<VaultSettings>(std::string_view(text.value));
    if (!parsed) return std::unexpected(Error(std::string(kInvalidVaultSettingsMessage)));
    if (!parsed->token.empty()) redaction::register_secret(parsed->token);
    // Settings that the save would refuse are not used: an http address of another machine
    // would carry the token in clear, a token of several lines would split the request's
    // headers.
    auto valid = checked(std::move(*parsed));
    if (!valid)
        return std::unexpected(Error(valid.error().first == "address"
                                         ? std::string(kVaultAddressMessage)
                                         : std::string(kInvalidVaultSettingsMessage)));
    return std::optional<VaultSettings>(std::move(*valid));
}

namespace testing {
void set_program_limit(std::chrono::milliseconds limit) {
    g_program_limit_ms = limit.count();
}
}  // namespace testing

}  // namespace klv::external_secrets
