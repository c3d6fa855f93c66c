// Answers cron questions with croner, one JSON line per request line on standard input:
// {"expression": "0 2 * * *", "zone": "Europe/Berlin", "start": "2025-03-30T00:00:00Z", "count": 5}
// gives {"runs": ["2025-03-30T01:00:00Z", ...]} (UTC, whole seconds) or {"error": "..."} when
// croner refuses the expression. An optional "stop" (UTC) ends the list before that instant.
import { createInterface } from "node:readline";
import { Cron } from "croner";

const utc = (d) => d.toISOString().replace(/\.\d{3}Z$/, "Z");

// One job per expression and zone: making a job costs far more than asking it.
const jobs = new Map();
const jobOf = (expression, zone, stop) => {
    const key = JSON.stringify([expression, zone, stop]);
    if (!jobs.has(key)) {
        const options = { timezone: zone, mode: "5-part", paused: true };
        if (stop) options.stopAt = new Date(stop);
        jobs.set(key, new Cron(expression, options));
    }
    return jobs.get(key);
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
    if (!line.trim()) continue;
    const q = JSON.parse(line);
    let answer;
    try {
        answer = { runs: jobOf(q.expression, q.zone, q.stop).nextRuns(q.count, new Date(q.start)).map(utc) };
    } catch (e) {
        answer = { error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
}
