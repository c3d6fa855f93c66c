#pragma once
// System libraries that only some roles use (the network stack, the Secret Service client) are
// opened on first use rather than named in the executable, so that the command line, the askpass
// helper and the proxy relay, which `ssh` and scripts start many times, do not load them and their
// dependencies at every start. A user keeps one table of the library's functions, bound once:
//
//     struct Api { decltype(&::lib_call) call; };
//     const Result<Api>& api() {
//         static const Result<Api> loaded = [] -> Result<Api> {
//             void* h = KLV_TRY(system_library::open(KLV_LIB_SONAME));
//             Api a;
//             KLV_TRY(system_library::bind(h, "lib_call", a.call));
//             return a;
//         }();
//         return loaded;
//     }
//
// The function-local static is made on first use (thread-safe), never by a static initialiser.
#include <dlfcn.h>

#include "base/error.hpp"
#include "base/try.hpp"

namespace klv::system_library {

// Opens the library by its file name (its SONAME, searched where the dynamic loader searches for
// the executable's own libraries), with every symbol bound now. It stays loaded for the life of
// the process; opening it again returns the same handle.
Result<void*> open(const char* soname);

// The address of `name` in the library of `handle` (or one it depends on).
Result<void*> address(void* handle, const char* name);

template <class F>
Status bind(void* handle, const char* name, F& out) {
    void* p = KLV_TRY(address(handle, name));
    out = reinterpret_cast<F>(p);
    return {};
}

}  // namespace klv::system_library
