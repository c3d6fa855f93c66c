#include "support/fake_programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace klv::test {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto end = bytes.find('\0', start);
        if (end == std::string::npos) {
            parts.push_back(bytes.substr(start));
            break;
        }
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

FakePrograms::FakePrograms() {
    fs::create_directories(dir() / ".calls");
}

void FakePrograms::add(const std::string& name, const Script& script) {
    const fs::path data = dir() / ".calls" / name;
    fs::create_directories(data);
    write_file(data.parent_path() / (name + ".out"), script.out);
    write_file(data.parent_path() / (name + ".err"), script.err);
    // Each call gets its own folder, named so that the names sort in call order; it is renamed
    // into place only once complete, so a reader never sees half a call.
    std::string body = fmt::format(
        R"(#!/bin/sh
calls='{0}'
n=$(date +%s%N)-$$
tmp="$calls/.$n"
mkdir "$tmp"
for a in "$@"; do printf '%s\0' "$a"; done > "$tmp/argv"
env -0 > "$tmp/env"
{1}
mv "$tmp" "$calls/$n"
{2}
cat '{3}'
cat '{4}' >&2
{7}
{5}
exit {6}
)",
        data.string(), script.read_stdin ? "cat > \"$tmp/input\"" : ": > \"$tmp/input\"",
        script.delay_seconds > 0 ? fmt::format("sleep {}", script.delay_seconds) : std::string(),
        (data.parent_path() / (name + ".out")).string(),
        (data.parent_path() / (name + ".err")).string(),
        script.hang ? "while :; do sleep 1; done" : "", script.exit_code, script.action);
    write_file(dir() / name, body, 0755);
}

void FakePrograms::add(const std::string& name) {
    add(name, Script{});
}

std::vector<FakePrograms::Call> FakePrograms::calls(const std::string& name) const {
    const fs::path data = dir() / ".calls" / name;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data, ec))
        if (entry.path().filename().string().front() != '.') folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    std::vector<Call> out;
    for (const auto& folder : folders) {
        Call call;
        call.argv = split_nul(read_file(folder / "argv"));
        for (const auto& pair : split_nul(read_file(folder / "env"))) {
            const auto eq = pair.find('=');
            if (eq != std::string::npos) call.env[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        call.input = read_file(folder / "input");
        out.push_back(std::move(call));
    }
    return out;
}

std::string FakePrograms::path_value() const {
    const char* path = std::getenv("PATH");
    return dir().string() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace klv::test
