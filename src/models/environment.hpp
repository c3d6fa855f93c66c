#pragma once
// The one reading of a server's environment that every production gate shares: an operator who
// typed "Production " or "PRODUCTION" gets the same extra care as one who typed "production".

#include <string_view>

namespace klv::environment {

// Whether the environment, trimmed of white space and lower-cased (ASCII), is "production".
bool is_production(std::string_view environment);

}  // namespace klv::environment
