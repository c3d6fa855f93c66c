#include "base/system_library.hpp"

#include <string>

namespace klv::system_library {

Result<void*> open(const char* soname) {
    // RTLD_NOW finds a missing symbol here, with the loader's message, rather than at a call.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return fail(why != nullptr ? std::string(why) : "cannot open " + std::string(soname));
    }
    return handle;
}

Result<void*> address(void* handle, const char* name) {
    ::dlerror();
    void* p = ::dlsym(handle, name);
    if (p == nullptr) {
        const char* why = ::dlerror();
        return fail(why != nullptr ? std::string(why) : "no symbol " + std::string(name));
    }
    return p;
}

}  // namespace klv::system_library
