// Writes runbook schedules into an application-data folder for the page's end-to-end runs,
// before the application starts: each schedule is one JSON object (the stored record's members;
// `plan_hash` computed here from the runbook as it previews with the schedule's values), so that
// a test can store a schedule that was already due before the start.
//
// usage: klv_seed_schedules <app data folder> <JSON file holding a list of schedules>
//
// Prints one JSON line: {"saved": N}.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/schedule_rows.hpp"
#include "store/database.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: klv_seed_schedules <app data folder> <JSON file>\n");
        return 2;
    }
    auto c = klv::database::open(std::filesystem::path(argv[1]));
    if (!c) {
        std::fprintf(stderr, "cannot open the database: %s\n", c.error().display().c_str());
        return 1;
    }
    (void)c->exec("PRAGMA busy_timeout = 10000");
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto list = nlohmann::json::parse(text.str(), nullptr, false);
    if (!list.is_array()) {
        std::fprintf(stderr, "%s does not hold a JSON list\n", argv[2]);
        return 1;
    }
    int saved = 0;
    for (const auto& item : list) {
        auto schedule = klv::records::read<klv::runbook_schedules::RunbookSchedule>(item);
        if (!schedule) {
            std::fprintf(stderr, "cannot read a schedule: %s\n",
                         schedule.error().display().c_str());
            return 1;
        }
        auto preview = klv::runbooks::preview_pinned(
            *c, schedule->runbook_id, schedule->runbook_version_id, schedule->variables);
        if (!preview) {
            std::fprintf(stderr, "cannot preview %s: %s\n", schedule->runbook_id.c_str(),
                         preview.error().message().c_str());
            return 1;
        }
        schedule->plan_hash = klv::runbook_schedules::plan_hash(*preview);
        if (auto st = klv::runbook_schedules::upsert(*c, *schedule); !st) {
            std::fprintf(stderr, "cannot save %s: %s\n", schedule->id.c_str(),
                         st.error().display().c_str());
            return 1;
        }
        ++saved;
    }
    std::printf("{\"saved\": %d}\n", saved);
    return 0;
}
