#include "runbooks/commands/import_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/export.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "os/user_paths.hpp"
#include "runbooks/preview.hpp"

namespace klv::commands::runbooks {
namespace {

using dispatch::Arg;

constexpr std::size_t kMaxImportBytes = 262'144;

std::function<void()>& after_size_check() {
    static std::function<void()> fn;
    return fn;
}

// The file's text, read through one descriptor: its size is judged on that descriptor and the
// read stops one byte past the limit, so a file that grows after the check is still refused.
std::expected<std::string, DomainError> read_limited(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO named like a runbook cannot hold the call; a regular file
    // reads the same either way.
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.get() < 0)
        return std::unexpected(DomainError::internal(
            Error::from_errno(fmt::format("failed to open {}", path.string()), errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(DomainError::internal(
            Error::from_errno(fmt::format("failed to read {}", path.string()), errno)));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes)
        return std::unexpected(DomainError::validation("path", kImportTooLarge));
    if (after_size_check()) after_size_check()();
    std::string text(kMaxImportBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(DomainError::internal(
                Error::from_errno(fmt::format("failed to read {}", path.string()), errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxImportBytes)
        return std::unexpected(DomainError::validation("path", kImportTooLarge));
    text.resize(got);
    if (!utf8::is_valid(text))
        return std::unexpected(
            DomainError::internal(Error(fmt::format("{} is not UTF-8 text", path.string()))));
    return text;
}

std::string target_of(const std::string& path) {
    const auto name = std::filesystem::path(path).filename().string();
    return utf8::to_lossy(name.empty() ? path : name);
}

}  // namespace

std::expected<std::filesystem::path, DomainError> checked_runbook_path(std::string_view path,
                                                                       bool for_writing) {
    auto checked = user_paths::checked_path(
        path, std::vector<std::string>{"yaml", "yml"},
        for_writing ? user_paths::Access::write : user_paths::Access::read);
    if (!checked)
        return std::unexpected(
            DomainError::validation("path", fmt::format("runbook file: {}", checked.error())));
    return std::move(*checked);
}

std::expected<std::string, DomainError> runbook_import_yaml(AppState& state,
                                                            const std::string& path) {
    KLV_TRY(require_unlocked(state));
    std::optional<std::string> name;
    auto result = [&]() -> std::expected<std::string, DomainError> {
        auto checked = KLV_TRY(checked_runbook_path(path, false));
        auto text = KLV_TRY(read_limited(checked));
        auto preview = KLV_TRY(klv::runbooks::preview_yaml(text, std::nullopt));
        name = preview.spec.name;
        return text;
    }();
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookImport)
                     .with_target(name ? *name : target_of(path));
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> runbook_export_yaml(AppState& state, const std::string& path,
                                                     const std::string& content_yaml) {
    KLV_TRY(require_unlocked(state));
    KLV_TRY(klv::runbooks::preview_yaml(content_yaml, std::nullopt));
    auto checked = KLV_TRY(checked_runbook_path(path, true));
    if (auto written = audit_log::export_file::write_private_file(checked, content_yaml); !written)
        return std::unexpected(DomainError::internal(written.error()));
    return {};
}

void testing::set_after_size_check(std::function<void()> fn) {
    after_size_check() = std::move(fn);
}

void register_import_export_commands(dispatch::CommandTable& table) {
    table.add_blocking("runbook_import_yaml", [](AppState& state, Arg<"path", std::string> path) {
        return runbook_import_yaml(state, *path);
    });
    table.add_blocking("runbook_export_yaml", [](AppState& state, Arg<"path", std::string> path,
                                                 Arg<"content_yaml", std::string> content_yaml) {
        return runbook_export_yaml(state, *path, *content_yaml);
    });
}

}  // namespace klv::commands::runbooks
