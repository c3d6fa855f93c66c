#include <memory>

#include "app/entry.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. GCC 12's LeakSanitizer misreads the dynamic TLS blocks of libraries
// opened with dlopen (the window module and the GTK/WebKit libraries it pulls in) and crashes in
// its exit-time scan; without the __tls_get_addr interception it scans the threads as usual.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif

// JavaScriptCore is built without RTTI and releases its shared pointers through the first copy
// of libstdc++'s reference counting in the executable, which exports it to every library. This
// file is built without the vptr check (src/CMakeLists.txt) and comes first in the link, so that
// copy is one the check cannot misread.
template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;

int main(int argc, char** argv) {
    return klv::app::main(argc, argv);
}
