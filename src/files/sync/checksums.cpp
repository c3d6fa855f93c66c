#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/try.hpp"
#include "files/sync/commands.hpp"
#include "files/sync/folder_sync.hpp"
#include "operations/hosts/remote_permissions.hpp"

namespace klv::folder_sync {

std::vector<std::string> checksum_candidates(const Listing& local, const Listing& remote) {
    std::vector<std::string> out;
    for (const auto& [path, side] : local) {
        if (side.kind != Kind::file) continue;
        const auto it = remote.find(path);
        if (it != remote.end() && it->second.kind == Kind::file && it->second.size == side.size)
            out.push_back(path);
    }
    return out;
}

std::string checksum_script(std::string_view folder, const std::vector<std::string>& batch) {
    std::string script = prologue(folder);
    script +=
        "if command -v sha256sum >/dev/null 2>&1; then h=sha256sum\n"
        "elif command -v shasum >/dev/null 2>&1; then h='shasum -a 256'\n"
        "else echo KLV_REFUSED; exit 3\n"
        "fi\n";
    for (std::size_t i = 0; i < batch.size(); i += kPerLine) {
        const std::vector<std::string> line(
            batch.begin() + static_cast<std::ptrdiff_t>(i),
            batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), i + kPerLine)));
        script += "$h -- " + words(line) + " 2>/dev/null\n";
    }
    script += end_line();
    return script;
}

std::optional<std::pair<std::string, std::string>> digest_line(std::string_view line) {
    bool escaped = false;
    if (line.starts_with('\\')) {
        escaped = true;
        line.remove_prefix(1);
    }
    if (line.size() < 66) return std::nullopt;
    std::string digest;
    digest.reserve(64);
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9')
            digest += c;
        else if (c >= 'a' && c <= 'f')
            digest += c;
        else if (c >= 'A' && c <= 'F')
            digest += static_cast<char>(c - 'A' + 'a');
        else
            return std::nullopt;
    }
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
    std::string_view raw = line.substr(66);
    std::string name;
    if (escaped) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                name += raw[i];
                continue;
            }
            if (i + 1 >= raw.size()) return std::nullopt;
            const char next = raw[++i];
            if (next == 'n')
                name += '\n';
            else if (next == '\\')
                name += '\\';
            else
                return std::nullopt;
        }
    } else {
        name = std::string(raw);
    }
    if (!name.starts_with("./")) return std::nullopt;
    return std::pair{name.substr(2), std::move(digest)};
}

std::expected<Verdicts, DomainError> content_verdicts(TransferManager& transfers,
                                                      const models::Server& server,
                                                      const std::filesystem::path& local_root,
                                                      std::string_view folder,
                                                      const std::vector<std::string>& candidates,
                                                      const child_cancel::Flag& cancel) {
    Verdicts verdicts;
    for (std::size_t start = 0; start < candidates.size(); start += kBatch) {
        const std::vector<std::string> batch(
            candidates.begin() + static_cast<std::ptrdiff_t>(start),
            candidates.begin() +
                static_cast<std::ptrdiff_t>(std::min(candidates.size(), start + kBatch)));
        // This computer's digests of the batch are made while the server hashes it.
        std::vector<std::optional<std::string>> ours(batch.size());
        const auto hash_locally = [&] {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (cancel && cancel->load()) return;
                auto target = local_target(local_root, batch[i]);
                if (!target) continue;
                if (auto digest = transfer_manager::local_sha256(*target, cancel.get()))
                    ours[i] = std::move(*digest);
            }
        };
        auto hasher = threads::spawn("klv-sync-hash", hash_locally);
        auto script =
            commands::files::sync_script(transfers, server, cancel, checksum_script(folder, batch));
        if (hasher)
            hasher->join();
        else
            hash_locally();  // no thread to be had: one after the other
        if (!script) return std::unexpected(std::move(script.error()));
        auto& run = *script;
        const Reply reply{run.stdout_text, run.stderr_text, run.exit_code};
        auto after = after_marker(reply, "compare file contents");
        if (!after) return std::unexpected(DomainError::remote(after.error().display()));
        std::unordered_map<std::string, std::string> remote;
        bool ended = false;
        std::size_t at = 0;
        const std::string_view text = *after;
        while (at <= text.size() && !ended) {
            auto end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = text.substr(at, end - at);
            at = end + 1;
            if (line == kRefusedMarker)
                return std::unexpected(DomainError::remote(
                    "comparing contents needs sha256sum or shasum on the server"));
            if (line == kNoFolderMarker)
                return std::unexpected(DomainError::remote(
                    fmt::format("cannot compare contents in {}: {}", folder, kNoFolderText)));
            if (line == kEndMarker) {
                ended = true;
                break;
            }
            if (auto digest = digest_line(line))
                remote.insert_or_assign(std::move(digest->first), std::move(digest->second));
        }
        if (!ended)
            return std::unexpected(
                DomainError::remote(remote_permissions::failure(
                                        models::CommandOutput{run.stdout_text, run.stderr_text,
                                                              run.exit_code, run.exit_code == 0},
                                        fmt::format("cannot compare contents in {}", folder))
                                        .display()));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto theirs = remote.find(batch[i]);
            if (theirs == remote.end()) continue;
            if (!ours[i]) {
                if (cancel && cancel->load())
                    return std::unexpected(DomainError::remote(kCancelledCompare));
                continue;  // a link or file in the middle of the path, or an unreadable file
            }
            verdicts.insert_or_assign(batch[i], *ours[i] == theirs->second);
        }
    }
    return verdicts;
}

}  // namespace klv::folder_sync
