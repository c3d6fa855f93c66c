#include "models/environment.hpp"

#include <algorithm>

#include "models/text_rules.hpp"

namespace klv::environment {

bool is_production(std::string_view environment) {
    constexpr std::string_view kProduction = "production";
    const std::string_view trimmed = models::text::trim(environment);
    return std::equal(trimmed.begin(), trimmed.end(), kProduction.begin(), kProduction.end(),
                      [](char a, char b) {
                          if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                          return a == b;
                      });
}

}  // namespace klv::environment
