#pragma once
// A sysfs tree as the kernel lays it out, in a temporary folder that the serial-port lister reads
// instead of /sys while the object lives: class/tty/<name> links into devices/, each tty with a
// "device" link to its parent device, each device with a "subsystem" link.

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "terminal/consoles/serial_port.hpp"

namespace klv::test {

class FakeSysfs {
  public:
    FakeSysfs() { serial_port::testing::set_sysfs_root(dir_.path()); }
    ~FakeSysfs() { serial_port::testing::set_sysfs_root({}); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }

    // A device folder `path` under devices/ on `subsystem` ("bus/usb", "class/bluetooth").
    std::filesystem::path device(const std::string& path, const std::string& subsystem) {
        namespace fs = std::filesystem;
        const auto at = dir_.path() / "devices" / path;
        fs::create_directories(at);
        fs::create_directories(dir_.path() / subsystem);
        fs::create_directory_symlink(fs::relative(dir_.path() / subsystem, at), at / "subsystem");
        return at;
    }
    void attribute(const std::filesystem::path& device, const std::string& name,
                   const std::string& value) {
        write_file(device / name, value);
    }
    // The tty `name` below `parent` (none: a virtual one without a device) listed in class/tty.
    std::filesystem::path tty(const std::string& name,
                              const std::optional<std::filesystem::path>& parent) {
        namespace fs = std::filesystem;
        const auto at =
            parent ? *parent / "tty" / name : dir_.path() / "devices/virtual/tty" / name;
        fs::create_directories(at);
        if (parent) fs::create_directory_symlink(fs::relative(*parent, at), at / "device");
        const auto listed = dir_.path() / "class/tty";
        fs::create_directories(listed);
        fs::create_directory_symlink(fs::relative(at, listed), listed / name);
        return at;
    }

  private:
    TempDir dir_;
};

}  // namespace klv::test
