// Where the time of `make test` went: the steps the run timed (setup, configure, build, the
// suites as a whole), then each suite's tests summed from CTest's JUnit report. The suites run
// side by side, so a suite's sum is the time its tests held a slot, not time off the clock.
//
// Usage: node scripts/test-times.mjs <steps file> <build dir> <junit file>
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { basename } from "node:path";

const [stepsFile, buildDir, junitFile] = process.argv.slice(2);

const minutes = (seconds) => {
  const s = Math.round(seconds);
  return s >= 60 ? `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s` : `${s} s`;
};

// The executable each test runs, by test name: a test is counted in its program's suite.
function suitesByTest() {
  const listing = JSON.parse(execFileSync("ctest", ["--test-dir", buildDir, "--show-only=json-v1"], { encoding: "utf8", maxBuffer: 64 << 20 }));
  const suites = new Map();
  for (const test of listing.tests ?? []) {
    // A test run through a wrapper (cmake -E chdir … npx …) is a suite of its own.
    const program = test.command?.[0] ?? "";
    suites.set(test.name, program && !/(^|\/)(cmake|env|npx|node)$/.test(program) ? basename(program) : test.name);
  }
  return suites;
}

function testTimes() {
  if (!junitFile || !existsSync(junitFile)) return [];
  const xml = readFileSync(junitFile, "utf8");
  const times = [];
  for (const match of xml.matchAll(/<testcase\s+name="([^"]*)"[^>]*\btime="([\d.]+)"/g)) {
    const name = match[1].replace(/&quot;/g, '"').replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">");
    times.push({ name, seconds: Number(match[2]) });
  }
  return times;
}

const rows = [];
if (existsSync(stepsFile)) {
  for (const line of readFileSync(stepsFile, "utf8").split("\n")) {
    const [name, seconds] = line.split("\t");
    if (name && seconds) rows.push([name, minutes(Number(seconds))]);
  }
}
const suites = suitesByTest();
const bySuite = new Map();
for (const { name, seconds } of testTimes()) {
  const suite = suites.get(name) ?? "other";
  const entry = bySuite.get(suite) ?? { seconds: 0, tests: 0 };
  entry.seconds += seconds;
  entry.tests += 1;
  bySuite.set(suite, entry);
}
const width = Math.max(24, ...rows.map(([name]) => name.length), ...[...bySuite.keys()].map((s) => s.length + 2));
console.log("\nWhere the time went:");
for (const [name, time] of rows) console.log(`  ${name.padEnd(width)} ${time}`);
if (bySuite.size > 0) {
  console.log("  suites (their tests' time, run side by side):");
  for (const [suite, { seconds, tests }] of [...bySuite].sort((a, b) => b[1].seconds - a[1].seconds)) {
    console.log(`    ${suite.padEnd(width - 2)} ${minutes(seconds).padStart(10)}  ${tests} tests`);
  }
}
