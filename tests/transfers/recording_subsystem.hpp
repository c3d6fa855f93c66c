#pragma once
// An SFTP subsystem for the loopback sshd that records or shapes what the client sends: by
// default it appends every byte to "sent"; a "cut" file (armed before the session starts) ends
// the stream after its number of bytes (50 MiB when empty); a "slow" file passes the client's
// bytes on in 64 KiB blocks, 4 ms apart.

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace klv::test {

struct RecordingSubsystem {
    TempDir dir;
    std::string path() const { return (dir.path() / "subsystem").string(); }
    RecordingSubsystem() {
        const std::string d = dir.path().string();
        // Passes the client's bytes on: at most `limit` of them, each block after `pause`.
        write_file(dir.path() / "relay.py",
                   "import sys,time\n"
                   "limit=int(sys.argv[1]);pause=float(sys.argv[2]);n=0\n"
                   "i=sys.stdin.buffer;o=sys.stdout.buffer\n"
                   "while n<limit:\n"
                   "  b=i.read1(min(65536,limit-n))\n"
                   "  if not b: break\n"
                   "  o.write(b);o.flush();n+=len(b);time.sleep(pause)\n");
        write_file(
            dir.path() / "subsystem",
            fmt::format("#!/bin/sh\n"
                        "if [ -e {0}/cut ]; then n=$(cat {0}/cut); rm -f {0}/cut; "
                        "/usr/bin/python3 {0}/relay.py ${{n:-52428800}} 0 | "
                        "/usr/lib/openssh/sftp-server; exit; fi\n"
                        "if [ -e {0}/slow ]; then /usr/bin/python3 {0}/relay.py 1000000000000 "
                        "0.004 | /usr/lib/openssh/sftp-server; exit; fi\n"
                        "tee -a {0}/sent | /usr/lib/openssh/sftp-server\n",
                        d),
            0755);
    }
    // "cut" may name the number of bytes passed on before the end.
    void arm(const std::string& name, const std::string& value = "") {
        write_file(dir.path() / name, value);
    }
    void disarm(const std::string& name) { std::filesystem::remove(dir.path() / name); }
    std::uint64_t sent() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir.path() / "sent", ec);
        return ec ? 0 : n;
    }
};

}  // namespace klv::test
