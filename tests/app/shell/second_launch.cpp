// A later launch of the program, for the single-instance tests: prints "forwarded" when a
// running instance took its arguments and folder, "unanswered" when a live one holds the lock
// but did not take them, "elsewhere" when an instance with another runtime folder holds the data
// folder, "running" when it became the running instance.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/shell/single_instance.hpp"

int main(int argc, char** argv) {
    std::filesystem::path dir;
    std::vector<std::string> args(argv, argv + argc);
    if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) dir = argv[2];
    args[0] = std::filesystem::canonical("/proc/self/exe").string();
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 3;
    auto result = klv::shell::single_instance::acquire({args, cwd}, nullptr, dir);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display().c_str());
        return 1;
    }
    namespace si = klv::shell::single_instance;
    std::puts(std::holds_alternative<si::Forwarded>(*result)    ? "forwarded"
              : std::holds_alternative<si::Unanswered>(*result) ? "unanswered"
              : std::holds_alternative<si::Elsewhere>(*result)  ? "elsewhere"
                                                                : "running");
    return 0;
}
