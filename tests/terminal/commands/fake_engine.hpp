#pragma once
// A fake container engine (docker or podman) for the container shell: `inspect` answers with the
// text of the file "status" beside it (failing as the real one does when there is none), and
// `exec -it -- NAME CMD...` runs CMD here with ENGINE set to the engine's name.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace klv::test {

inline void write_fake_engine(const std::filesystem::path& dir, const std::string& name) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = inspect ]; then\n"
                           "  s=$(cat \"$(dirname \"$0\")/status\" 2>/dev/null) || "
                           "{ echo \"Error: No such object: $7\"; exit 1; }\n"
                           "  echo \"$s\"; exit 0\n"
                           "fi\n"
                           "[ \"$1\" = exec ] && shift 4 && exec env ENGINE="
                        << name << " \"$@\"\nexit 9\n";
    ::chmod(path.c_str(), 0755);
}

inline void set_fake_status(const std::filesystem::path& dir, const std::string& status) {
    std::ofstream(dir / "status") << status << "\n";
}

}  // namespace klv::test
