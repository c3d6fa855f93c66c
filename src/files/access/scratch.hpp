#pragma once
// A private local folder for staging copies of remote files (the editors' local copies, FTP data
// on its way through). It owns its path: dropping the value removes the folder with everything in
// it, so no staged copy outlives the operation that made it.

#include <filesystem>

#include "base/error.hpp"

namespace klv::ftp_manager {

class ScratchDir {
  public:
    // "kelvantrim-scratch-{uuid}" inside the system's temporary folder, mode 0700. The parent must
    // exist and the folder must not. Fails with "could not create a scratch folder: {error}".
    static Result<ScratchDir> create();

    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&& other) noexcept;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;
    std::filesystem::path path_;
};

}  // namespace klv::ftp_manager
