#pragma once
#include <string>
#include <string_view>

namespace klv::shell {
// The page's side of the bridge (window.__klv), run before every page's own scripts.
std::string bridge_script();
}  // namespace klv::shell
