#include "operations/incidents/recent.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace klv::incidents {

namespace {

struct Recent {
    std::mutex mutex;
    std::deque<RecipeRecord> runs;
};

Recent& recent() {
    static Recent store;
    return store;
}

}  // namespace

void remember_recipe(RecipeRecord record) {
    auto& r = recent();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.runs, [&](const RecipeRecord& kept) {
        return kept.recipe_run_id == record.recipe_run_id;
    });
    if (r.runs.size() >= kRecentRecipes) r.runs.pop_front();
    r.runs.push_back(std::move(record));
}

std::expected<RecipeRecord, DomainError> recalled_recipe(std::string_view recipe_run_id) {
    auto& r = recent();
    std::lock_guard lock(r.mutex);
    const auto it = std::find_if(r.runs.begin(), r.runs.end(), [&](const RecipeRecord& kept) {
        return kept.recipe_run_id == recipe_run_id;
    });
    if (it == r.runs.end())
        return std::unexpected(DomainError::validation(
            "recipe_run_id", "that diagnosis is no longer available; run the recipe again"));
    return *it;
}

namespace testing {
void forget_recipes() {
    auto& r = recent();
    std::lock_guard lock(r.mutex);
    r.runs.clear();
}
}  // namespace testing

}  // namespace klv::incidents
