// One personal sync pass of a device whose database lives in a folder, against the fake account
// service of the test that started it, with the Secret Service of the process's session bus: the
// crash tests' real process, killed at an exact point.
//
// usage: klv_sync_pass_runner <data folder> <keys folder> <origin> <CA file> <token> <user id>
//                             [<point> <count> <occurrence>]
// With a point, the pass stops at the `occurrence`-th time it reaches the point with that count
// (0: any count): it prints "paused" on standard output and waits to be killed. Otherwise, or when
// the point never comes, it prints "ok <applied> <pushed> <conflict copies> <failed>" or
// "error <text>" when the pass ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/startup_report/startup_report.hpp"
#include "store/database.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/test_ca.hpp"
#include "sync/pass/apply_one.hpp"
#include "sync/pass/pass.hpp"

int main(int argc, char** argv) {
    using namespace klv;
    if (argc != 7 && argc != 10) {
        std::fprintf(stderr,
                     "usage: klv_sync_pass_runner <data> <keys> <origin> <CA file> <token> <user> "
                     "[<point> <count> <occurrence>]\n");
        return 2;
    }
    startup_report::init();
    std::ostringstream pem;
    pem << std::ifstream(argv[4]).rdbuf();
    test::TrustedRoots roots(pem.str());
    if (argc == 10) {
        const std::string point = argv[7];
        const std::uint64_t count = std::strtoull(argv[8], nullptr, 10);
        const long occurrence = std::strtol(argv[9], nullptr, 10);
        // (The seam may call a copy of the function each time: the count lives outside it.)
        auto seen = std::make_shared<long>(0);
        sync_engine::testing::set_pause(
            [point, count, occurrence, seen](std::string_view at, std::uint64_t n) {
                if (at != point || (count != 0 && n != count) || ++*seen != occurrence) return;
                std::fputs("paused\n", stdout);
                std::fflush(stdout);
                for (;;)
                    ::pause();
            });
    }
    auto opened = database::open(argv[1]);
    if (!opened) {
        std::printf("error %s\n", opened.error().display().c_str());
        return 1;
    }
    SharedDatabase db(std::move(*opened));
    sync_secrets::OsSecrets secrets;
    sync_engine::Device device{db, secrets, argv[2]};
    auto client = SyncClient::make(argv[3], argv[5]);
    if (!client) {
        std::printf("error %s\n", client.error().display().c_str());
        return 1;
    }
    const sync_engine::Session session{argv[6], std::move(*client)};
    auto report = sync_engine::sync_once(device, session);
    if (!report) {
        std::printf("error %s\n", report.error().text().c_str());
        return 1;
    }
    std::printf("ok %llu %llu %llu %llu\n", static_cast<unsigned long long>(report->applied),
                static_cast<unsigned long long>(report->pushed),
                static_cast<unsigned long long>(report->conflict_copies),
                static_cast<unsigned long long>(report->failed));
    return 0;
}
