#pragma once
// The servers file the application was asked to open (by the desktop's file association, or a
// second launch with such a file): its path waits here until the page takes it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::commands::servers {

// A process-wide slot holding one path or nothing; each operation holds its mutex only while it
// reads or replaces the content.
class OpenedServersFile {
  public:
    void put(std::string path);
    // The path, leaving the slot empty; nothing when it was empty.
    std::optional<std::string> take();
    // The path, leaving it in place.
    std::optional<std::string> peek() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
};

extern OpenedServersFile OPENED_SERVERS_FILE;

// The last argument after the program name that names a servers file, joined to `working_dir`
// (an absolute one stays as it is), as text with invalid UTF-8 replaced; nothing when none does.
std::optional<std::string> servers_file_argument(const std::vector<std::string>& args,
                                                 const std::filesystem::path& working_dir);

}  // namespace klv::commands::servers
