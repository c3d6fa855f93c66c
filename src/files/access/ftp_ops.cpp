#include "files/access/ftp_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/ftp_listing.hpp"
#include "files/access/scratch.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::ftp_manager {

namespace fs = std::filesystem;

namespace {

const models::RemoteFile* find_entry(const std::vector<models::RemoteFile>& listing,
                                     std::string_view name) {
    for (const auto& entry : listing)
        if (entry.name == name) return &entry;
    return nullptr;
}

Status run_upload(const FtpProfile& profile, std::vector<std::string> args,
                  const child_cancel::Flag& cancel = {}) {
    CurlWatch watch;
    watch.cancel = cancel;
    auto output = run_curl(profile, args, std::nullopt, watch);
    if (!output) return std::unexpected(std::move(output.error()));
    return status_result(*output, "upload");
}

Status rename_on_server(const FtpProfile& profile, std::string_view from, std::string_view to) {
    return run_quote(profile, {fmt::format("RNFR {}", from), fmt::format("RNTO {}", to)});
}

void delete_ignoring(const FtpProfile& profile, std::string_view path) {
    (void)run_quote(profile, {fmt::format("DELE {}", path)});
}

// The reply code after "failed with " (three characters, a leading "+" allowed).
std::optional<int> refused_reply(std::string_view text) {
    constexpr std::string_view kMark = "failed with ";
    const auto at = text.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(at + kMark.size(), 3);
    if (digits.size() != 3) return std::nullopt;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string StrandedReplace::message() const {
    return fmt::format(
        "{}; nothing is at {} now: the original is kept at {} and the new file is at {}", cause,
        target, aside, part);
}

Error StrandedReplace::error() const {
    return Error(message(), std::string(kErrorDomain), kStranded);
}

std::string fresh_part_id() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return id;
}

Status refuse_folder_target(const std::vector<models::RemoteFile>& listing, std::string_view name,
                            std::string_view target) {
    if (const auto* entry = find_entry(listing, name); entry && entry->is_dir)
        return fail(fmt::format("{} is a folder and cannot be replaced", target));
    return {};
}

Status check_duplicate_size(std::optional<std::uint64_t> size) {
    if (size && *size > kDuplicateLimit)
        return fail(
            fmt::format("FTP duplicates files of up to {} MiB, through a local copy; "
                        "download and upload larger files instead",
                        kDuplicateLimit / (1024 * 1024)));
    return {};
}

Status create(const FtpProfile& profile, std::string_view path, bool folder) {
    const std::string command_path = KLV_TRY(ftp_command_path(path));
    const auto [parent, name] = KLV_TRY(split_remote_path(command_path));
    const auto listing = KLV_TRY(list_dir(profile, parent));
    if (find_entry(listing, name)) return fail(fmt::format("{} already exists", command_path));
    if (folder) return run_quote(profile, {fmt::format("MKD {}", command_path)});
    auto scratch = KLV_TRY(ScratchDir::create());
    const fs::path empty = scratch.path() / "empty";
    const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(fmt::format("could not create an empty file: {}", std::strerror(errno)));
    ::close(fd);
    return upload_as(profile, empty, command_path);
}

Status upload_as(const FtpProfile& profile, const fs::path& local, std::string_view remote) {
    auto args = curl_args(false);
    args.push_back("--upload-file");
    args.push_back(local.string());
    args.push_back(ftp_url(profile, remote, false));
    return run_upload(profile, std::move(args));
}

Status upload(const FtpProfile& profile, const fs::path& local, std::string_view remote_dir,
              const child_cancel::Flag& cancel) {
    const std::string name = local.filename().string();
    if (name.empty() || !utf8::is_valid(name))
        return fail(fmt::format("{} has no file name usable on the server", local.string()));
    const std::string folder = normalize_path(remote_dir, true);
    const std::string target = KLV_TRY(ftp_command_path(folder + name));
    const std::string part =
        KLV_TRY(ftp_command_path(folder + transfer_manager::part_file_name(name, fresh_part_id())));
    const std::string aside =
        KLV_TRY(ftp_command_path(folder + transfer_manager::part_file_name(name, fresh_part_id())));

    const auto attempt = [&]() -> Status {
        auto args = curl_args(false);
        args.push_back("--ftp-create-dirs");
        args.push_back("--upload-file");
        args.push_back(local.string());
        args.push_back(ftp_url(profile, part, false));
        KLV_TRY(run_upload(profile, std::move(args), cancel));

        const auto [target_folder, target_name] = folder_and_name(target);
        const auto listing = KLV_TRY(list_dir(profile, target_folder));
        KLV_TRY(refuse_folder_target(listing, target_name, target));

        auto placed = rename_on_server(profile, part, target);
        if (placed) return {};
        const auto code = refused_reply(placed.error().message());
        if (!code || (*code != 550 && *code != 553)) return placed;
        if (!rename_on_server(profile, target, aside)) return placed;
        auto moved = rename_on_server(profile, part, target);
        if (moved) {
            delete_ignoring(profile, aside);
            return {};
        }
        if (rename_on_server(profile, aside, target)) return moved;
        return std::unexpected(
            StrandedReplace{moved.error().display(), target, aside, part}.error());
    };
    auto outcome = attempt();
    if (!outcome && !has_code(outcome.error(), kStranded)) delete_ignoring(profile, part);
    return outcome;
}

Status download_bounded(const FtpProfile& profile, std::string_view remote, const fs::path& local) {
    auto args = curl_args(false);
    args.push_back("--max-filesize");
    args.push_back(std::to_string(kDuplicateLimit));
    args.push_back("--output");
    args.push_back(local.string());
    args.push_back(ftp_url(profile, remote, false));
    auto output = run_curl(profile, args, std::nullopt);
    if (!output) return std::unexpected(std::move(output.error()));
    return status_result(*output, "download");
}

Result<std::optional<std::uint64_t>> announced_size(const FtpProfile& profile,
                                                    std::string_view remote) {
    auto args = curl_args(true);
    args.push_back("--head");
    args.push_back(ftp_url(profile, remote, false));
    auto output = run_curl(profile, args, kBoundedLimit);
    if (!output) return std::unexpected(std::move(output.error()));
    if (output->status.term_signal != 0 || output->status.exit_code != 0)
        return std::optional<std::uint64_t>();
    constexpr std::string_view kMark = "Content-Length: ";
    const std::string_view text = output->out.bytes;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kMark)) continue;
        line.remove_prefix(kMark.size());
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        std::uint64_t size = 0;
        auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
        if (ec == std::errc() && at == line.data() + line.size() && !line.empty())
            return std::optional<std::uint64_t>(size);
    }
    return std::optional<std::uint64_t>();
}

Status staged_download(const FtpProfile& profile, std::string_view remote,
                       const fs::path& destination, const child_cancel::Flag& cancel) {
    const std::string url = ftp_url(profile, remote, false);
    const std::string name = destination.filename().string();
    if (name.empty() || !utf8::is_valid(name))
        return fail("the local destination has no file name");
    const fs::path part =
        destination.parent_path() / transfer_manager::part_file_name(name, fresh_part_id());
    const auto attempt = [&]() -> Status {
        // The size the server announces is asked for apart: with it, curl would stop at that
        // many bytes and call a longer file complete.
        const auto announced = KLV_TRY(announced_size(profile, remote));
        auto args = curl_args(false);
        args.push_back("--ignore-content-length");
        args.push_back("--output");
        args.push_back(part.string());
        args.push_back(url);
        CurlWatch watch;
        watch.cancel = cancel;
        watch.output = part;
        watch.stall = true;
        if (announced) watch.output_limit = *announced + std::max(*announced, kOverrunLimit);
        auto output = run_curl(profile, args, std::nullopt, watch);
        if (!output) return std::unexpected(std::move(output.error()));
        if (output->stopped == WatchStop::too_large)
            return fail(fmt::format(
                "download failed: the FTP server announced {} bytes for {} and sent more than {}",
                *announced, remote, *watch.output_limit));
        KLV_TRY(status_result(*output, "download"));
        struct stat st {};
        if (::lstat(part.c_str(), &st) != 0) {
            // curl makes no file for an empty one.
            const int fd =
                ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0)
                return fail(
                    fmt::format("could not create {}: {}", part.string(), std::strerror(errno)));
            ::close(fd);
            st.st_size = 0;
        }
        const auto received = static_cast<std::uint64_t>(st.st_size);
        if (announced && received != *announced)
            return fail(
                fmt::format("download failed: the FTP server announced {} bytes for {} and sent {}",
                            *announced, remote, received));
        if (::rename(part.c_str(), destination.c_str()) != 0)
            return fail(fmt::format("the download finished but could not be moved to {}: {}",
                                    destination.string(), std::strerror(errno)));
        return {};
    };
    auto outcome = attempt();
    if (!outcome) ::unlink(part.c_str());
    return outcome;
}

Status download(const FtpProfile& profile, std::string_view remote, const fs::path& destination,
                const child_cancel::Flag& cancel) {
    return staged_download(profile, remote, destination, cancel);
}

Status place_through_part(const FtpProfile& profile, const fs::path& local_copy,
                          std::string_view part, std::string_view target_folder,
                          std::string_view target_name, std::string_view target) {
    const auto attempt = [&]() -> Status {
        KLV_TRY(upload_as(profile, local_copy, part));
        const auto listing = KLV_TRY(list_dir(profile, target_folder));
        if (find_entry(listing, target_name)) return fail(fmt::format("{} already exists", target));
        return rename_on_server(profile, part, target);
    };
    auto outcome = attempt();
    if (!outcome && !has_code(outcome.error(), kStranded)) delete_ignoring(profile, part);
    return outcome;
}

Status duplicate(const FtpProfile& profile, std::string_view from, std::string_view to) {
    KLV_TRY(ftp_command_path(from));
    KLV_TRY(ftp_command_path(to));
    const auto [source_folder, source_name] = KLV_TRY(split_remote_path(from));
    const auto [target_folder, target_name] = KLV_TRY(split_remote_path(to));
    const auto source_listing = KLV_TRY(list_dir(profile, source_folder));
    const auto* source = find_entry(source_listing, source_name);
    if (!source) return fail(fmt::format("{} no longer exists", from));
    if (source->is_dir) return fail("FTP can duplicate files only, not folders");
    KLV_TRY(check_duplicate_size(source->size));
    if (source_folder == target_folder) {
        if (find_entry(source_listing, target_name))
            return fail(fmt::format("{} already exists", to));
    } else {
        const auto target_listing = KLV_TRY(list_dir(profile, target_folder));
        if (find_entry(target_listing, target_name))
            return fail(fmt::format("{} already exists", to));
    }
    auto scratch = KLV_TRY(ScratchDir::create());
    const fs::path copy = scratch.path() / "copy";
    KLV_TRY(download_bounded(profile, from, copy));
    struct stat st {};
    const std::uint64_t size = ::stat(copy.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
    KLV_TRY(check_duplicate_size(size));
    std::string part_folder = target_folder;
    while (!part_folder.empty() && part_folder.back() == '/')
        part_folder.pop_back();
    const std::string part = fmt::format(
        "{}/{}", part_folder, transfer_manager::part_file_name(target_name, fresh_part_id()));
    return place_through_part(profile, copy, part, target_folder, target_name, to);
}

Status rename(const FtpProfile& profile, std::string_view from, std::string_view to,
              bool overwrite) {
    const std::string source = KLV_TRY(ftp_command_path(from));
    const std::string target = KLV_TRY(ftp_command_path(to));
    const auto [folder, name] = folder_and_name(target);
    const auto listing = KLV_TRY(list_dir(profile, folder));
    if (overwrite) {
        KLV_TRY(refuse_folder_target(listing, name, target));
    } else if (find_entry(listing, name)) {
        return fail(fmt::format("{} already exists", target));
    }
    return rename_on_server(profile, source, target);
}

Error delete_error(const Error& as_file, const Error& as_folder) {
    return Error(fmt::format("could not delete as a file ({}) or as a directory ({})",
                             as_file.display(), as_folder.display()));
}

Status remove(const FtpProfile& profile, std::string_view path) {
    const std::string command_path = KLV_TRY(ftp_command_path(path));
    auto as_file = run_quote(profile, {fmt::format("DELE {}", command_path)});
    if (as_file) return {};
    if (has_code(as_file.error(), kTlsRefused)) return as_file;
    auto as_folder = run_quote(profile, {fmt::format("RMD {}", command_path)});
    if (as_folder) return {};
    return std::unexpected(delete_error(as_file.error(), as_folder.error()));
}

Status chmod(const FtpProfile& profile, std::string_view path, std::string_view mode) {
    bool valid = mode.size() == 3 || mode.size() == 4;
    for (char c : mode)
        valid = valid && c >= '0' && c <= '7';
    if (!valid) return fail("chmod mode must be a 3- or 4-digit octal value");
    const std::string command_path = KLV_TRY(ftp_command_path(path));
    return run_quote(profile, {fmt::format("SITE CHMOD {} {}", mode, command_path)});
}

}  // namespace klv::ftp_manager
