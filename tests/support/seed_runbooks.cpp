// Writes runbooks into an application-data folder for the page's end-to-end runs, before the
// application starts or while it runs (to change a runbook during a run): each through the
// store's own save, which records a version and stamps a new revision.
//
// usage: klv_seed_runbooks <app data folder> <id> <name> <YAML file> [<id> <name> <YAML file>]...
//
// Prints one JSON line: {"saved": N}.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr,
                     "usage: klv_seed_runbooks <app data folder> (<id> <name> <YAML file>)...\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    auto c = klv::database::open(dir);
    if (!c) {
        std::fprintf(stderr, "cannot open the database: %s\n", c.error().display().c_str());
        return 1;
    }
    // The application may hold the file at the same time: wait for its writes.
    (void)c->exec("PRAGMA busy_timeout = 10000");
    int saved = 0;
    for (int i = 2; i + 2 < argc; i += 3) {
        std::ifstream in(argv[i + 2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i + 2]);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        auto id =
            klv::database::save_runbook_from(*c, argv[i + 1], "", text.str(), std::string(argv[i]),
                                             klv::runbook_versions::VersionSource::save);
        if (!id) {
            std::fprintf(stderr, "cannot save %s: %s\n", argv[i], id.error().display().c_str());
            return 1;
        }
        ++saved;
    }
    std::printf("{\"saved\": %d}\n", saved);
    return 0;
}
