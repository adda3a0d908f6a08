// The processes behind the browser tests: the simulated controller and the
// daemon, started with unique ports and temporary files, and stopped by pid.
//
// startSim() spawns shutterd-sim with a --link name and a --log record and
// resolves once it has printed its pseudo-terminal. startDaemon() runs
// shutterd, which detaches, and resolves with the pid of its supervisor,
// found in /proc by the daemon's unique log path (the worker's parent is
// the supervisor). stopDaemon() ends the supervisor with SIGTERM (the worker
// follows) and waits until both are gone. Each rejects on a time-out.

import { spawn, execFile, execFileSync } from "node:child_process";
import { readFileSync, readdirSync, existsSync } from "node:fs";
import net from "node:net";
import { setTimeout as sleep } from "node:timers/promises";

// How much slower than an idle machine this run may be, as the C++
// tests take it: SHUTTERD_TEST_TIME_FACTOR, a number of at least 1.
const timeFactor = Math.max(1, Number(process.env.SHUTTERD_TEST_TIME_FACTOR) || 1);

// Polls check() every 100 ms until it returns a truthy value, which is
// returned; rejects with what after ms milliseconds (stretched by the
// time factor).
export async function waitFor(check, ms, what) {
  const limit = ms * timeFactor;
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${limit} ms waiting for ${what}`);
    await sleep(100);
  }
}

// A TCP port that can be bound on every IPv4 address (as the daemon binds
// it): claimed for this process's life by the build's claim-port
// (CLAIM_PORT), as the C++ tests claim theirs, so that no test of another
// run beside this one gets it too; without it, one from base upwards,
// spread by pid.
export async function freePort(base) {
  if (process.env.CLAIM_PORT && existsSync(process.env.CLAIM_PORT))
    return Number(execFileSync(process.env.CLAIM_PORT, [String(process.pid)], { encoding: "utf8" }).trim());
  for (let port = base + (process.pid % 1000), tries = 0; tries < 100; port++, tries++) {
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "0.0.0.0", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error(`no free port from ${base}`);
}

export async function startSim(bin, { link, record, moveTime }) {
  const sim = spawn(bin, [`--link=${link}`, `--log=${record}`, `--move-time=${moveTime}`],
    { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => sim.once("exit", resolve));
  let out = "";
  sim.stdout.on("data", (chunk) => { out += chunk; });
  await waitFor(() => out.includes("\n") || sim.exitCode !== null, 5000, "the simulator's device path");
  if (sim.exitCode !== null) throw new Error(`simulator exited with ${sim.exitCode}`);
  await waitFor(() => existsSync(link), 5000, `the link ${link}`);
  return {
    device: out.split("\n")[0],
    async stop() {
      if (sim.exitCode === null && sim.signalCode === null) sim.kill("SIGTERM");
      await Promise.race([exited, sleep(5000).then(() => sim.kill("SIGKILL"))]);
    },
  };
}

// Pid and parent pid of every shutterd process whose arguments hold text.
function daemonProcesses(text) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      const comm = readFileSync(`/proc/${name}/comm`, "utf8").trim();
      if (comm !== "shutterd" || !args.some((arg) => arg.includes(text))) continue;
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      found.push({ pid: Number(name), ppid });
    } catch {
      // the process ended while being read
    }
  }
  return found;
}

function supervisorOf(text) {
  const procs = daemonProcesses(text);
  const pids = new Set(procs.map((p) => p.pid));
  const roots = procs.filter((p) => !pids.has(p.ppid));
  return roots.length === 1 ? roots[0].pid : 0;
}

// Runs the daemon with args, one of which must hold the unique log path.
export async function startDaemon(bin, args, log) {
  await new Promise((resolve, reject) => {
    execFile(bin, args, { timeout: 5000 }, (error) =>
      error ? reject(new Error(`shutterd ${args.join(" ")}: ${error.message}`)) : resolve());
  });
  const pid = await waitFor(() => supervisorOf(log), 5000, "the daemon's supervisor");
  return { pid, log };
}

export async function stopDaemon(daemon) {
  if (!daemon) return;
  try { process.kill(daemon.pid, "SIGTERM"); } catch { /* already gone */ }
  try {
    await waitFor(() => daemonProcesses(daemon.log).length === 0, 5000, "the daemon to end");
  } finally {
    for (const { pid } of daemonProcesses(daemon.log)) {
      try { process.kill(pid, "SIGKILL"); } catch { /* gone meanwhile */ }
    }
  }
}
