// Runs the fuzz target over its seed corpus and over 1 MiB inputs built to stress the readers
// (long runs of the constructs each of them looks back or ahead for), under the sanitizers of
// the test build. A reader that went quadratic would not finish within the test's time limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace klv {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1048576;

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string repeated(std::string_view unit, std::size_t size = kMiB) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() + unit.size() <= size)
        out.append(unit);
    return out;
}

TEST(ShellSyntaxFuzz, SeedCorpus) {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(KLV_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        SCOPED_TRACE(entry.path().string());
        run(bytes.str());
        ++files;
    }
    EXPECT_GE(files, 8u);
}

// Each unit repeated to 1 MiB: long runs of what the readers look back or ahead for.
constexpr std::string_view kUnits[] = {
    "()",
    ":(){ :|:& };",
    "((",
    "$((",
    "(( ",
    "$(",
    "${",
    "${'",
    "\"${'",
    "[ ",
    "[[ ",
    "[ -v {{x}} ",
    "test ",
    "'",
    "'\\'",
    "\\\n",
    "rm -rf / ",
    "sudo -u ",
    "bash -c ",
    "| sh ",
    "<<A\n",
    "<<-A\n\tA\n",
    "<(",
    ">",
    "&&",
    "a\xE2\x80\x8B",
    "x.p\xD0\xB0y.",
    "{{x}}",
    "{{",
    "$",
    "`",
    "case ",
    "# {{x}}\n",
    "arr[",
    "a=(",
    "!",
    "base64 -d ",
    "dd of=/dev/sda ",
    "\r\n",
    "\xFF",
    "  \xC2\xA0",
    "rm\n",
};

class ShellSyntaxFuzzLarge : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ShellSyntaxFuzzLarge, RepeatedUnit) {
    run(repeated(kUnits[GetParam()]));
}

INSTANTIATE_TEST_SUITE_P(Units, ShellSyntaxFuzzLarge,
                         ::testing::Range<std::size_t>(0, std::size(kUnits)));

TEST(ShellSyntaxFuzz, OneMebibyteOfRandomText) {
    // Shell characters and random bytes from a fixed seed.
    std::mt19937 rng(20261219);
    const std::string_view alphabet = "(){}[]$'\"`\\|&;<>!#=-rf :\n\t{{x}}aZ/.~*";
    std::string shellish, bytes;
    shellish.reserve(kMiB);
    bytes.reserve(kMiB);
    for (std::size_t i = 0; i < kMiB; ++i) {
        shellish.push_back(alphabet[rng() % alphabet.size()]);
        bytes.push_back(static_cast<char>(rng() & 0xFF));
    }
    run(shellish);
    run(bytes);
    // One more byte than a paste may have is still read by every other reader.
    run(std::string(kMiB + 1, 'a'));
}

}  // namespace
}  // namespace klv
