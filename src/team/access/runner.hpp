#pragma once
// The application's access script runner: script mode over the server's own route, up to five
// minutes, with the usual sign-in prompts. It blocks the calling thread for the whole run.

#include <chrono>

#include "team/access/pass.hpp"

namespace klv::team_access {

inline constexpr std::chrono::seconds kScriptRunLimit{300};

class SshRunner final : public ScriptRunner {
  public:
    Result<models::CommandOutput> run(const models::Server& server,
                                      std::string_view script) const override;
};

}  // namespace klv::team_access
