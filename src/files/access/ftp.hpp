#pragma once
// FTP through the system `curl`: every operation is one curl run (or a few) for a server profile.
// This layer builds those runs: the URL of a remote path, the fixed options, the user name and
// password handed to curl on its standard input (never on its command line), the explicit-TLS
// attempt, raw FTP commands sent with "--quote", and the reading of curl's result. TLS is always
// asked for first; a server that refuses AUTH TLS is used in plain FTP only when the operator
// agreed to it for this operation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/capture.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::ftp_manager {

// The error domain of the FTP failures a caller tells apart by their code.
inline constexpr std::string_view kErrorDomain = "ftp";
// The server refused AUTH TLS and the operator has not agreed to plain FTP.
inline constexpr int kTlsRefused = 1;
// An upload could neither finish nor undo a replace (StrandedReplace).
inline constexpr int kStranded = 2;

// Whether `error` carries the FTP code `code` anywhere in its chain.
bool has_code(const Error& error, int code);

using PasswordSource =
    std::function<Result<std::optional<vault_crypto::SecretString>>(const models::Server&)>;

// A server whose enabled protocols include "ftp", how its password is read (once per operation,
// with no lock held), and whether the operator agreed to plain FTP for this operation.
struct FtpProfile {
    models::Server server;
    PasswordSource password;
    bool allow_plain = false;
    // Set by a run that went without TLS, so that a changing command can say so in its audit.
    mutable bool ran_plain = false;
};

// "{host}:{port}" of the host as stored (no brackets) and the FTP port (21 when absent).
std::string endpoint_key(const FtpProfile& profile);
std::uint16_t ftp_port(const FtpProfile& profile);

// Process-wide, raised by the exit routine: every curl run stops when it is set.
const child_cancel::Flag& shutting_down();

inline constexpr std::string_view kStoppedNote =
    "FTP operation stopped because Kelvantrim is closing";

std::string normalize_path(std::string_view path, bool folder);
std::string ftp_url(const FtpProfile& profile, std::string_view path, bool folder);
Result<std::string> ftp_command_path(std::string_view path);
Result<std::pair<std::string, std::string>> split_remote_path(std::string_view path);
std::pair<std::string, std::string> folder_and_name(std::string_view path);
std::vector<std::string> curl_args(bool limit_time);

// What a run watches besides its time limit and the exit flag: the operator's Cancel and the
// file curl writes, which may be bounded in size and must keep growing.
struct CurlWatch {
    child_cancel::Flag cancel;
    std::optional<std::filesystem::path> output;
    std::optional<std::uint64_t> output_limit;
    // Less than kStallBytes written to `output` in the stall window ends the run.
    bool stall = false;

    bool watches() const { return cancel || output; }
};

// Why a watched run was stopped.
enum class WatchStop { none, cancelled, stalled, too_large };

// The stall rule: a copy that moves less than this in the stall window (60 s) is ended.
inline constexpr std::uint64_t kStallBytes = 1024;
inline constexpr std::chrono::milliseconds kStallWindow{60'000};
inline constexpr std::string_view kStalledText = "the FTP server stopped sending";
inline constexpr std::string_view kCancelledText = "the FTP copy was cancelled";

struct CurlOutput {
    process_group::ExitStatus status;
    ssh_manager::BoundedRead out;
    ssh_manager::BoundedRead err;
    WatchStop stopped = WatchStop::none;
};

using TimeLimit = std::optional<std::chrono::milliseconds>;
inline constexpr std::chrono::milliseconds kBoundedLimit{150'000};

// One curl process with the credential line on its standard input.
Result<CurlOutput> run_curl_once(const FtpProfile& profile,
                                 const vault_crypto::SecretString& password,
                                 const std::vector<std::string>& args, TimeLimit limit,
                                 const CurlWatch& watch = {});
// One FTP operation: the password read once, "--ssl-reqd" first; on curl's exit 64 the plain run
// only with the profile's consent, else the error of code kTlsRefused.
Result<CurlOutput> run_curl(const FtpProfile& profile, const std::vector<std::string>& args,
                            TimeLimit limit, const CurlWatch& watch = {});
// Success for a zero wait status, else "{label} failed: {stderr}".
Status status_result(const CurlOutput& output, std::string_view label);
// Raw FTP commands in one connection, to the root folder's URL (its listing is thrown away).
Status run_quote(const FtpProfile& profile, const std::vector<std::string>& commands);

// The "{label} failed: {text}" error of a finished run (stderr redacted).
Error run_failure(const CurlOutput& output, std::string_view label);
// curl's standard error as text, redacted.
std::string stderr_text(const CurlOutput& output);

namespace testing {
// Shortens the stall window (nothing: back to kStallWindow).
void set_stall_window(std::optional<std::chrono::milliseconds> window);
// Forgets which endpoints were warned about (the process-wide set otherwise never shrinks).
void reset_plain_endpoints();
bool plain_endpoint_known(std::string_view key);
}  // namespace testing

}  // namespace klv::ftp_manager
