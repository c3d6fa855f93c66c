#include "app/desktop_module.hpp"

#include <dlfcn.h>

#include <system_error>

#include <fmt/format.h>

namespace klv::desktop_module {

Result<std::filesystem::path> path() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_error_code("reading /proc/self/exe", ec));
    return exe.parent_path() / kFileName;
}

Result<Entry> load() {
    auto file = path();
    if (!file) return std::unexpected(file.error());
    // An absolute path: dlopen looks nowhere else. The module itself is linked with -z now, so a
    // symbol it misses in the executable is found here, with a clear message, instead of in the
    // middle of the start; the system libraries under it bind their functions on first call, as
    // they do in any program that links them (binding all of them now took a fifth of the start).
    void* handle = ::dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return fail(why != nullptr ? why : ("cannot open " + file->string()));
    }
    void* entry = ::dlsym(handle, kEntrySymbol);
    if (entry == nullptr) {
        ::dlclose(handle);
        return fail(fmt::format("{} has no entry {}", file->string(), kEntrySymbol));
    }
    return reinterpret_cast<Entry>(entry);
}

}  // namespace klv::desktop_module
