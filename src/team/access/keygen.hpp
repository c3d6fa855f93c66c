#pragma once
// The member key maker over OpenSSH's ssh-keygen: run without a shell, standard input from the
// null device, its files removed again whatever happens.

#include "team/access/pass.hpp"

namespace klv::team_access {

class SshKeygen final : public KeyGenerator {
  public:
    Result<GeneratedKey> generate(const std::filesystem::path& folder,
                                  std::string_view comment) const override;
};

}  // namespace klv::team_access
