#pragma once
// Shared pieces of the import tests: reading fixtures and printing candidates readably.

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "inventory/import/preview.hpp"

namespace klv::commands::servers::inventory_import {

inline void PrintTo(const ImportCandidate& c, std::ostream* os) {
    *os << records::write(c);
}
inline void PrintTo(const ImportPreview& p, std::ostream* os) {
    *os << records::write(p);
}

}  // namespace klv::commands::servers::inventory_import

namespace klv::test {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KLV_IMPORT_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace klv::test
