// The launcher of the processes that klv_bench_roles measures:
//   klv_role_launcher <program> [argument...]
// runs the program (looked up in PATH) with this process's standard streams and environment,
// waits for it and writes one line to file descriptor 3:
//   "<start ns> <end ns> <wait status> <peak RSS KiB>\n"
// where the times are CLOCK_MONOTONIC just before the spawn and just after the wait.
//
// Why a process of its own: Linux counts the memory of the image that calls exec into the new
// program's peak (ru_maxrss takes the high-water mark of the replaced address space, also after
// vfork), so a program started straight from the benchmark, whose address space holds a database
// of 10,000 servers, would show the benchmark's size. Started from this small program, the floor
// is about 1 MiB. It links nothing of the project and no sanitizer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kStatusFd = 3;
    if (argc < 2 || fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) != 0) return 127;
    const long long start = now_ns();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    const long long end = now_ns();
    char line[128];
    const int n =
        std::snprintf(line, sizeof line, "%lld %lld %d %ld\n", start, end, status, usage.ru_maxrss);
    if (n <= 0 || write(kStatusFd, line, static_cast<std::size_t>(n)) != n) return 127;
    return 0;
}
