#pragma once
// Small fixtures shared by the tests: a temporary folder removed at the end, environment
// variables set for one test and restored after it, and files written in one call.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace klv::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) variables and restores the old values when destroyed.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& set(const std::string& name, std::optional<std::string> value);

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A small tmpfs mounted on `where` (created when missing) for one test and detached at the end,
// to show what a full disk does. Mounting needs root; mounted() tells the test whether to skip.
class SmallTmpfs {
  public:
    SmallTmpfs(std::filesystem::path where, std::size_t bytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    // Fills it with the file "filler" until at most `leave` bytes are free (whole pages).
    void fill(std::size_t leave = 0);
    // Removes the filler again.
    void release();

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

void write_file(const std::filesystem::path& path, const std::string& content,
                unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

// Writes an executable shell script `name` into `dir` that appends each of its arguments, one
// per line, and then a line "--end--" to `record`, and exits with `exit_code`.
void write_recording_program(const std::filesystem::path& dir, const std::string& name,
                             const std::filesystem::path& record, int exit_code = 0);

}  // namespace klv::test
