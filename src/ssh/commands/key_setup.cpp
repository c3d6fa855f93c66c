#include "ssh/commands/key_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/names.hpp"
#include "models/command_output.hpp"
#include "models/text_rules.hpp"
#include "os/process_group.hpp"
#include "os/shell.hpp"
#include "os/user_paths.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/capture.hpp"
#include "ssh/remote_run.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::ssh_key_setup {
namespace {

namespace fs = std::filesystem;
using audit_log::AuditAction;
using audit_log::AuditEvent;
using dispatch::Arg;

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (is_space(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

DomainError not_a_key() {
    return DomainError::validation("publicKeyPath", kNotAPublicKeyMessage);
}

std::expected<PublicKey, DomainError> read_public_key(std::string_view given) {
    if (given.empty() || given.front() != '/' || given.find('\0') != given.npos)
        return std::unexpected(not_a_key());
    std::string path(given);
    if (!path.ends_with(".pub")) path += ".pub";
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::unexpected(not_a_key());
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxPublicKeyBytes) return std::unexpected(not_a_key());
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected(not_a_key());
    if (text.size() > kMaxPublicKeyBytes) return std::unexpected(not_a_key());
    auto key = parse_public_key(text);
    if (!key) return std::unexpected(not_a_key());
    return std::move(*key);
}

std::string audit_target(const PublicKey& key) {
    auto print = host_identity::fingerprint(key.base64).value_or(key.type);
    return key.comment.empty() ? print : print + " " + key.comment;
}

std::expected<models::CommandOutput, DomainError> install(AppState& state,
                                                          std::string_view server_id,
                                                          std::string_view key_path,
                                                          AuditEvent& event) {
    const auto key = KLV_TRY(read_public_key(key_path));
    event.target = audit_target(key);
    auto server = KLV_TRY(connect_server::connect_server(
        state, server_id, {"protocols.ssh"}, connect_server::GrantCapability::terminal));
    auto cancel = child_cancel::make_flag();
    const auto registration = child_cancel::register_flag(cancel);
    auto ran = KLV_TRY(connect_server::remote_err(
        ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script,
                                     install_script(key.line), cancel, kInstallLimit)));
    return std::move(ran).output();
}

// ---- security-key generation -----------------------------------------------------------------

// Files in ~/.ssh that ssh and sshd read for their own settings: a key written there would
// break them.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "config",           "rc",          "environment", "authorized_keys",
    "authorized_keys2", "known_hosts", "known_hosts2"};

bool has_dot_dot(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == path.npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Links count, dangling ones included; an entry that cannot be looked at counts as well.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The private key's path: a new file directly in ~/.ssh or the application's keys folder (links
// of the folder resolved). The general file check refuses both folders, since they hold
// credentials; this is the one writer allowed there, and it never replaces a file.
std::expected<fs::path, DomainError> key_destination(std::string_view path) {
    const auto refuse = [](std::string_view message) {
        return std::unexpected(DomainError::validation("path", message));
    };
    if (utf8::is_blank(path) || path.find('\0') != path.npos)
        return refuse("a file path is required");
    if (path.front() != '/') return refuse("file path must be absolute");
    if (has_dot_dot(path)) return refuse("file path must not contain '..'");
    if (path.ends_with('/')) return refuse("file path must include a file name");
    const fs::path given = platform::ordinary_path(path);
    const auto name = given.filename().string();
    if (name.empty() || name == ".") return refuse("file path must include a file name");
    const auto parent = resolved(given.parent_path());
    if (!parent) return refuse("the destination directory does not exist");

    std::vector<fs::path> allowed;
    if (auto home = platform::home_dir())
        if (auto ssh = resolved(*home / ".ssh")) allowed.push_back(*ssh);
    if (auto keys = resolved(user_paths::keys_folder())) allowed.push_back(*keys);
    if (std::find(allowed.begin(), allowed.end(), *parent) == allowed.end())
        return refuse("a new key file must be directly in ~/.ssh or the application's keys folder");
    for (auto reserved : kReservedNames)
        if (name == reserved) return refuse("ssh reads this file for its own settings");

    const fs::path target = *parent / name;
    fs::path pub = target;
    pub += ".pub";
    if (exists_at(target) || exists_at(pub)) return refuse(kKeyExistsMessage);
    return target;
}

struct Generation {
    std::string type;
    std::string path;
    std::optional<std::string> comment;
    bool resident = false;
};

std::expected<void, DomainError> check_request(const Generation& g) {
    if (g.type != "ed25519-sk" && g.type != "ecdsa-sk")
        return std::unexpected(
            DomainError::validation("type", "the key type must be ed25519-sk or ecdsa-sk"));
    if (g.comment) {
        bool one_line = utf8::is_valid(*g.comment);
        for (char c : *g.comment)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) one_line = false;
        if (!one_line || models::text::char_count(*g.comment) > kMaxCommentChars)
            return std::unexpected(DomainError::validation(
                "comment", "the comment must be one line of at most 256 characters"));
    }
    return {};
}

// The last line of ssh-keygen's error output that says something.
std::string last_error_line(std::string_view err) {
    std::string_view last;
    std::size_t start = 0;
    while (start < err.size()) {
        auto end = err.find('\n', start);
        if (end == err.npos) end = err.size();
        const auto line = trim_end(err.substr(start, end - start));
        if (!utf8::is_blank(line)) last = line;
        start = end + 1;
    }
    return std::string(last);
}

Result<ssh_manager::PipedChild> spawn_keygen(const ssh_manager::SshCommand& command) {
    ssh_manager::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return std::unexpected(Error::from_errno("cannot open /dev/null", errno));
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    ssh_manager::Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    ssh_manager::Fd err_r(err[0]), err_w(err[1]);
    std::vector<std::string> argv{command.program};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    process_group::SpawnOptions options{command.env, null_in.get(), out_w.get(), err_w.get(),
                                        command.new_session};
    auto child = KLV_TRY(process_group::spawn(argv, options));
    return ssh_manager::PipedChild{std::move(child), ssh_manager::Fd{}, std::move(out_r),
                                   std::move(err_r)};
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::expected<nlohmann::ordered_json, DomainError> generate(const Generation& g) {
    KLV_TRY(check_request(g));
    const auto target = KLV_TRY(key_destination(g.path));
    fs::path pub = target;
    pub += ".pub";

    ssh_manager::SshCommand command;
    command.program = "ssh-keygen";
    command.args = {"-t", g.type, "-f", target.string(), "-N", ""};
    if (g.comment) command.args.insert(command.args.end(), {"-C", *g.comment});
    if (g.resident) command.args.insert(command.args.end(), {"-O", "resident"});
    // A PIN request ("Enter PIN for authenticator: ") reaches the window through the relay.
    auto guard = KLV_TRY(connect_server::remote_err(ssh_manager::apply_local_auth_env(command)));
    auto child = KLV_TRY(connect_server::remote_err(spawn_keygen(command)));
    auto cancel = child_cancel::make_flag();
    const auto registration = child_cancel::register_flag(cancel);
    auto ran = ssh_manager::run_child_bounded(
        std::move(child), std::nullopt,
        std::chrono::duration_cast<std::chrono::milliseconds>(kGenerateLimit), cancel);
    guard.release();
    // ssh-keygen writes its files only at the end; whatever a stopped run left goes with it.
    const auto failed =
        [&](DomainError error) -> std::expected<nlohmann::ordered_json, DomainError> {
        remove_quietly(target);
        remove_quietly(pub);
        return std::unexpected(std::move(error));
    };
    if (!ran) return failed(connect_server::remote_error(ran.error()));
    if (ran->note == ssh_manager::StopNote::timed_out)
        return failed(DomainError::remote("the security key was not touched within 120 seconds"));
    if (ran->note == ssh_manager::StopNote::cancelled)
        return failed(DomainError::remote("key generation was stopped"));
    if (ran->status.exit_code != 0) {
        auto line = last_error_line(ran->err.bytes);
        if (line.empty()) line = "ssh-keygen failed";
        return failed(DomainError::remote(utf8::to_lossy(line)));
    }

    std::ifstream in(pub, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = parse_public_key(text);
    if (!key) return failed(DomainError::remote("ssh-keygen did not write a readable public key"));
    nlohmann::ordered_json out;
    out["path"] = utf8::to_lossy(target.string());
    out["public_key"] = key->line;
    out["fingerprint"] = host_identity::fingerprint(key->base64).value_or("");
    return out;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    for (char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    if (!utf8::is_valid(text)) return std::nullopt;
    const auto line = trim_end(text);
    // "type base64 [comment]": two words, then the rest of the line as the comment.
    constexpr std::string_view kBlanks = " \t";
    const auto type_at = line.find_first_not_of(kBlanks);
    const auto type_end = line.find_first_of(kBlanks, type_at);
    const auto key_at = line.find_first_not_of(kBlanks, type_end);
    if (key_at == line.npos) return std::nullopt;
    auto key_end = line.find_first_of(kBlanks, key_at);
    if (key_end == line.npos) key_end = line.size();
    const auto type = line.substr(type_at, type_end - type_at);
    const auto base64 = line.substr(key_at, key_end - key_at);
    if (!host_identity::is_accepted_key_type(type)) return std::nullopt;
    const auto blob = host_identity::decode_base64(base64);
    if (!blob || host_identity::blob_key_type(*blob) != type) return std::nullopt;
    PublicKey key;
    key.type = std::string(type);
    key.base64 = std::string(base64);
    const auto comment_at = line.find_first_not_of(kBlanks, key_end);
    if (comment_at != line.npos) key.comment = std::string(line.substr(comment_at));
    key.line = key.type + " " + key.base64;
    if (!key.comment.empty()) key.line += " " + key.comment;
    return key;
}

std::string install_script(std::string_view key_line) {
    // The key travels in the script, never on the remote command line, where other users of
    // the server could read it in the process list.
    return "umask 077\n"
           "key=" +
           shell::quote(key_line) +
           "\n"
           "dir=\"$HOME/.ssh\"\n"
           "file=\"$dir/authorized_keys\"\n"
           "if [ ! -d \"$dir\" ]; then mkdir -m 700 \"$dir\" || exit 1; fi\n"
           "if [ ! -e \"$file\" ]; then : > \"$file\" && chmod 600 \"$file\" || exit 1; fi\n"
           "if [ -s \"$file\" ] && [ -n \"$(tail -c 1 \"$file\")\" ]; then\n"
           "  printf '\\n' >> \"$file\" || exit 1\n"
           "fi\n"
           "grep -qxF -e \"$key\" \"$file\" || printf '%s\\n' \"$key\" >> \"$file\" || exit 1\n";
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("ssh_key_install",
                       [](AppState& state, Arg<"server_id", std::string> server_id,
                          Arg<"public_key_path", std::string> key_path)
                           -> std::expected<models::CommandOutput, DomainError> {
                           KLV_TRY(require_unlocked(state));
                           auto event =
                               AuditEvent(AuditAction::kSshKeyInstall).with_server(*server_id);
                           auto installed = install(state, *server_id, *key_path, event);
                           return audit_log::observe(std::move(event), std::move(installed));
                       });
    table.add_blocking(
        "ssh_key_generate_security_key",
        [](AppState& state, Arg<"type", std::string> type, Arg<"path", std::string> path,
           Arg<"comment", std::optional<std::string>> comment,
           Arg<"resident", std::optional<bool>> resident)
            -> std::expected<nlohmann::ordered_json, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = AuditEvent(AuditAction::kSshKeyGenerate).with_target(*path);
            Generation g{*type, *path, *comment, resident->value_or(false)};
            return audit_log::observe(std::move(event), generate(g));
        });
}

}  // namespace klv::commands::ssh_key_setup
