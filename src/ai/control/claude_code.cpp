#include "ai/control/claude_code.hpp"

#include <string_view>
#include <system_error>

namespace klv::ai_control::claude_code {

namespace {
constexpr std::string_view kPrefix = "ai-control-claude-headers-";
constexpr std::string_view kSuffix = ".json";
}  // namespace

std::string headers_file_name(std::uint16_t port) {
    return std::string(kPrefix) + std::to_string(port) + std::string(kSuffix);
}

std::size_t remove_headers_files_except(const std::filesystem::path& folder,
                                        std::optional<std::uint16_t> keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    const std::string kept = keep ? headers_file_name(*keep) : std::string();
    std::size_t removed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name == kept) continue;
        const std::string_view middle = std::string_view(name).substr(
            kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        if (middle.empty() || middle.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

}  // namespace klv::ai_control::claude_code
