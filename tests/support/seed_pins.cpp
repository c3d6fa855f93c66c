// Pins other people's account keys in an application-data folder for the page's end-to-end runs,
// while the application runs, through the one check every use of such a key goes through: the
// first key offered for a person is pinned, a different one later is recorded as a change.
//
// usage: klv_seed_pins <app data folder> (<user id> <standard Base64 key>)...
//
// Prints one JSON line: {"pins": [{"user_id": ..., "outcome": "pinned" | "changed" | ...}]}.
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "team/store/pins.hpp"

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: klv_seed_pins <app data folder> (<user id> <key>)...\n");
        return 2;
    }
    auto c = klv::database::open(std::filesystem::path(argv[1]));
    if (!c) {
        std::fprintf(stderr, "cannot open the database: %s\n", c.error().display().c_str());
        return 1;
    }
    // The application holds the file at the same time: wait for its writes.
    (void)c->exec("PRAGMA busy_timeout = 10000");
    nlohmann::json out = nlohmann::json::array();
    for (int i = 2; i + 1 < argc; i += 2) {
        auto trusted = klv::team_store::trust_key(*c, argv[i], argv[i + 1]);
        std::string outcome = "pinned";
        if (!trusted) {
            switch (trusted.error().kind()) {
                case klv::team_store::PinError::Kind::Changed:
                    outcome = "changed";
                    break;
                case klv::team_store::PinError::Kind::Unusable:
                    outcome = "unusable";
                    break;
                case klv::team_store::PinError::Kind::Unverified:
                    outcome = "unverified";
                    break;
                case klv::team_store::PinError::Kind::Database:
                    std::fprintf(stderr, "cannot pin: %s\n", trusted.error().detail().c_str());
                    return 1;
            }
        }
        out.push_back({{"user_id", argv[i]}, {"outcome", outcome}});
    }
    std::printf("%s\n", nlohmann::json{{"pins", out}}.dump().c_str());
    return 0;
}
