// croner's side of klv_bench_cron: times `nextRuns(count)` of one expression from a fixed start in
// Europe/Berlin, stopping 1827 days later, inside node, without the start or the job's making, and
// prints the seconds per call and the number of runs found.
// usage: node cron_bench.mjs <croner folder> <expression> <count> <calls>
import path from "node:path";
import { pathToFileURL } from "node:url";

const [folder, expression, count, calls] = process.argv.slice(2);
const { Cron } = await import(pathToFileURL(path.join(folder, "node_modules/croner/dist/croner.js")).href);
const start = new Date("2026-03-01T07:30:00Z");
const stopAt = new Date(start.getTime() + 1827 * 86400 * 1000);
const job = new Cron(expression, { timezone: "Europe/Berlin", mode: "5-part", paused: true, stopAt });
let found = job.nextRuns(Number(count), start).length;
const n = Number(calls);
const t0 = process.hrtime.bigint();
for (let i = 0; i < n; i++) found = job.nextRuns(Number(count), start).length;
const seconds = Number(process.hrtime.bigint() - t0) / 1e9 / n;
console.log(`${seconds} ${found}`);
