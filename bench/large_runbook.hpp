// The large runbook two benchmarks read: its text is generated, the same in every run.
#pragma once

#include <string>

namespace klv::bench {

// About 256 KiB: 50 typed variables and about 800 steps with placeholders, conditions and
// rollbacks.
inline const std::string& large_runbook() {
    static const std::string text = [] {
        std::string t = "name: Large\ndescription: generated\ntarget_os: linux\nvariables:\n";
        for (int i = 0; i < 50; ++i) {
            switch (i % 5) {
                case 0:
                    t +=
                        "  v" + std::to_string(i) +
                        ": {type: string, pattern: '[a-z0-9_]+', max_length: 32, default: value}\n";
                    break;
                case 1:
                    t += "  v" + std::to_string(i) +
                         ": {type: integer, min: 1, max: 500, default: '20'}\n";
                    break;
                case 2:
                    t += "  v" + std::to_string(i) +
                         ": {type: enum, options: [one, two, three], default: two}\n";
                    break;
                case 3:
                    t += "  v" + std::to_string(i) + ": {type: boolean}\n";
                    break;
                default:
                    t += "  v" + std::to_string(i) + ": {type: secret}\n";
                    break;
            }
        }
        t += "  path: /var/log\nsteps:\n";
        for (int i = 0; t.size() < 256 * 1024 - 400; ++i) {
            const std::string n = std::to_string(i);
            t += "  - name: Step " + n + " checks the service and its logs\n";
            t += "    id: s" + n + "\n";
            t += "    command: systemctl status unit-{{v" + std::to_string(i % 50) +
                 "}} --no-pager | grep -E 'active|failed' | tail -n {{v1}} {{path}}\n";
            t += "    rollback: systemctl restart unit-{{v0}} && journalctl -u unit-{{v0}} -n 20\n";
            if (i > 0)
                t += "    when: steps.s" + std::to_string(i - 1) +
                     ".exit_code == 0 and vars.v2 == \"two\" or target.tags contains \"prod\"\n";
            t += "    timeout_seconds: 120\n";
        }
        t += "on_failure: rollback\n";
        return t;
    }();
    return text;
}

}  // namespace klv::bench
