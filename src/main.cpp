#include "app/entry.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. GCC 12's LeakSanitizer misreads the dynamic TLS blocks of libraries
// opened with dlopen (the window module and the GTK/WebKit libraries it pulls in) and crashes in
// its exit-time scan; without the __tls_get_addr interception it scans the threads as usual.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv) {
    return klv::app::main(argc, argv);
}
