#pragma once
// The most recent diagnostic recipe runs, kept in memory so that an incident can be opened from a
// diagnosis or a diagnosis added to one. Sixteen at most, newest last; nothing survives a restart.
// Its lock is taken only after the database lock, never before.

#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::incidents {

inline constexpr std::size_t kRecentRecipes = 16;

struct RecipeRecord {
    std::string recipe_run_id;
    std::string server_id;
    std::string target;
    std::vector<diagnostic_recipes::Cause> causes;
    std::vector<diagnostic_recipes::Evidence> evidence;
    std::string recipe;
    diagnostic_recipes::Outcome outcome = diagnostic_recipes::Outcome::inconclusive;
};

// Keeps the run, replacing one of the same run id, pushing out the oldest beyond sixteen.
void remember_recipe(RecipeRecord record);
// A copy of the remembered run, or a refusal on `recipe_run_id`.
std::expected<RecipeRecord, DomainError> recalled_recipe(std::string_view recipe_run_id);

namespace testing {
void forget_recipes();
}

}  // namespace klv::incidents
