#include "inventory/commands/opened_servers_file.hpp"

#include "base/utf8.hpp"
#include "inventory/import/klvservers.hpp"

namespace klv::commands::servers {

OpenedServersFile OPENED_SERVERS_FILE;

void OpenedServersFile::put(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
}

std::optional<std::string> OpenedServersFile::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(path_, std::nullopt);
}

std::optional<std::string> OpenedServersFile::peek() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::optional<std::string> servers_file_argument(const std::vector<std::string>& args,
                                                 const std::filesystem::path& working_dir) {
    for (std::size_t i = args.size(); i > 1; --i) {
        const std::string& arg = args[i - 1];
        if (!is_servers_file(arg)) continue;
        return utf8::to_lossy((working_dir / arg).string());
    }
    return std::nullopt;
}

}  // namespace klv::commands::servers
