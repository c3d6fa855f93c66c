#include "inventory/external_secrets.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/http/http.hpp"
#include "account/http/reply.hpp"
#include "account/http/url.hpp"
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

// Overwrites a string that held a secret when its scope ends, however it ends.
struct WipeText {
    std::string& text;
    explicit WipeText(std::string& t) : text(t) {}
    WipeText(const WipeText&) = delete;
    WipeText& operator=(const WipeText&) = delete;
    ~WipeText() { wipe(text.data(), text.size()); }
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

constexpr std::string_view kVault = "HashiCorp Vault";

std::string vault_error(std::string_view text) {
    return fmt::format("{}: {}", kVault, text);
}

// The reply of one GET with the token, read like every reply of an outside service: 128 KiB at
// most, UTF-8, with the same messages. A client is made for the call and pools nothing; the
// limits are the account client's (5 s to connect, 12 s in all), redirects are never followed (a
// redirect would carry the token to whatever host it names) and TLS is always verified.
std::expected<http::Reply, std::string> vault_get(const std::string& url,
                                                  const VaultSettings& settings) {
    http::Options options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(12);
    options.user_agent = fmt::format("Kelvantrim/{}", app_info::kVersion);
    // The address check lets plain http reach this computer only.
    options.loopback_http = true;
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(vault_error("failed to initialize the HTTP client"));
    http::Request request;
    request.url = url;
    request.headers = {{"X-Vault-Token", settings.token}, {"Accept", "application/json"}};
    if (settings.vault_namespace)
        request.headers.emplace_back("X-Vault-Namespace", *settings.vault_namespace);
    http::LimitedBody body(kReplyLimit);
    // The reply holds the secret: one buffer for the largest reply, so that no growing leaves a
    // copy behind, wiped however the read ends.
    body.body().reserve(kReplyLimit);
    const WipeText wipe_body{body.body()};
    auto sent = client->send(request, body);
    for (auto& [name, value] : request.headers)
        wipe(value.data(), value.size());
    if (!sent && !body.too_large()) {
        const auto& failure = sent.error();
        if (failure.kind == http::FailureKind::Setup)
            return std::unexpected(vault_error("failed to initialize the HTTP client"));
        // Without a reply's head nothing was heard from the server at all.
        if (failure.kind == http::FailureKind::Send || failure.kind == http::FailureKind::Cancelled)
            return std::unexpected(
                vault_error(fmt::format("cannot reach {}: {}", settings.address, failure.detail)));
    }
    auto reply = http::response_text(sent, body);
    if (!reply) return std::unexpected(vault_error(reply.error().display()));
    return std::move(*reply);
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
    const WipeText wipe_reply{reply->body};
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
    const auto parsed = url::parse(text);
    if (!parsed || !parsed->username.empty() || parsed->password || parsed->query ||
        parsed->fragment)
        return std::nullopt;
    if (parsed->scheme == "https") return text;
    if (parsed->scheme == "http" && url::is_loopback_host(parsed->host)) return text;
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
