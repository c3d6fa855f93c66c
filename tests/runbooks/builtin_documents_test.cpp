// The shipped runbooks read, validate without an issue and render with their own defaults (a
// variable declared without one stays open for the person who runs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runbooks/reader.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/validation.hpp"

namespace klv::runbooks {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(BuiltinRunbooks, ReadValidateAndRenderWithTheirDefaults) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(KLV_BUILTIN_RUNBOOKS_DATA))
        if (entry.path().extension() == ".yaml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 15u);
    std::map<std::string, std::vector<std::string>> rendered;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string text = slurp(file);
        auto spec = runbook_runner::parse_spec(text);
        ASSERT_TRUE(spec) << spec.error().message;
        const auto validation = validate_yaml(text);
        EXPECT_TRUE(validation.issues.empty()) << validation.issues.front().message;
        EXPECT_EQ(validation.steps.size(), spec->steps.size());
        for (const auto& step : spec->steps) {
            auto command = substitute_with(step.command, spec->variables, false);
            ASSERT_TRUE(command) << command.error().message();
            // Only the values a person must give (declared without a default) are left open.
            for (const auto& name : command->unresolved)
                EXPECT_EQ(spec->variables.at(name), "") << step.command;
            rendered[spec->name].push_back(command->command);
        }
    }
    const auto& evidence = rendered.at("Collect Incident Evidence");
    EXPECT_NE(std::find(evidence.begin(), evidence.end(),
                        "journalctl -p err --since '1 hour ago' --no-pager | tail -200"),
              evidence.end());
}

}  // namespace
}  // namespace klv::runbooks
