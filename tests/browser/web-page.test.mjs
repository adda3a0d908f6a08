// The web control page in headless Chromium (Debian's, driven by
// playwright-core). First what the page shows for each answer of the
// service, with the answers supplied by the browser's request routing; then
// the page against the real daemon and simulated controller: the state,
// Open and Close reaching the controller, the shutters moving and arriving,
// and the service going away.
//
// Environment (set by run.sh): SHUTTERD_BIN, SHUTTERD_SIM_BIN, WEB_PAGE
// (path of index.html), CHROMIUM (the browser), OUTPUT_DIR (screenshot),
// CLAIM_PORT (the build's port claimer, see processes.mjs).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { waitFor, freePort, startSim, startDaemon, stopDaemon } from "./processes.mjs";

const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} is not set`);
  return value;
};
const pageUrl = pathToFileURL(env("WEB_PAGE")).href;
const POLL_MS = 2000;

let browser;
let work;
before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "shutterd-browser-"));
  browser = await chromium.launch({ executablePath: env("CHROMIUM") });
});
after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The page's view of things, read as a person would: by role and label.
const view = (page) => ({
  state: page.getByRole("status"),
  open: page.getByRole("button", { name: "Open shutters" }),
  close: page.getByRole("button", { name: "Close shutters" }),
  address: page.getByLabel("Service address (host:port)"),
  use: page.getByRole("button", { name: "Use" }),
  message: page.locator("#message"),
  lastAnswer: page.locator("#last-answer-time"),
});

async function useAddress(page, address) {
  const v = view(page);
  await v.address.fill(address);
  await v.use.click();
}

async function waitForState(page, text, ms) {
  const v = view(page);
  await waitFor(async () => (await v.state.textContent()) === text, ms,
    `the page to show "${text}" (it shows "${await v.state.textContent()}")`);
}

// The daemon's HTTP answer around a body.
const answer = (body) => ({
  status: 200,
  headers: { "Access-Control-Allow-Origin": "*", "Content-type": "text/plain" },
  body,
});

test("the page shows each answer of the service", async () => {
  const page = await browser.newPage();
  const service = "127.0.0.1:9";     // never reached: the browser answers
  let reply = null;                  // null: no answer, as when the service is down
  await page.route(`http://${service}/**`, (route) =>
    reply === null ? route.abort("connectionrefused") : route.fulfill(answer(reply)));
  await page.goto(pageUrl);

  // answer of GET /status | text | state
  const cases = [
    ["", "Unknown", "unknown"],            // before the service's first poll
    ["opened\n", "Opened", "opened"],
    ["closed\n", "Closed", "closed"],
    ["intermediate\n", "Moving", "moving"],
    ["Commands: open, close, status", "Unknown", "unknown"],
    [null, "Unreachable", "unreachable"],
  ];
  for (const [body, text, state] of cases) {
    reply = body;
    await useAddress(page, service);
    await waitForState(page, text, 3 * POLL_MS);
    assert.equal(await page.locator("#state").getAttribute("data-state"), state);
    const detail = await page.locator("#state-detail").textContent();
    assert.ok(detail.length > 10, `a sentence explains "${text}": "${detail}"`);
  }
  await page.close();
});

test("the address: defaults, remembered, checked", async () => {
  // Opened as a file: 127.0.0.1:4444. Served: the page's own host.
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(readFileSync(env("WEB_PAGE")));
  });
  const port = await freePort(36000);
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    // The addresses typed here lead nowhere: no request leaves the browser.
    await page.route("http://*:4444/**", (route) => route.abort("connectionrefused"));
    await page.route("http://127.0.0.2:5555/**", (route) => route.abort("connectionrefused"));
    // source | address shown on the first visit
    const sources = [
      [pageUrl, "127.0.0.1:4444"],
      [`http://localhost:${port}/index.html`, "localhost:4444"],
    ];
    for (const [url, address] of sources) {
      await page.goto(url);
      assert.equal(await view(page).address.inputValue(), address, url);
    }

    const v = view(page);
    await useAddress(page, "127.0.0.1:4444");
    await useAddress(page, "nonsense:port");
    assert.equal(await v.address.getAttribute("aria-invalid"), "true");
    await useAddress(page, "http://127.0.0.2:5555/");
    assert.equal(await v.address.getAttribute("aria-invalid"), "false");
    await page.reload();
    assert.equal(await v.address.inputValue(), "http://127.0.0.2:5555/", "address kept over a reload");
    await context.close();
  } finally {
    server.close();
  }
});

test("the page drives the real service and simulated controller", async (t) => {
  const link = path.join(work, "tty");
  const record = path.join(work, "sim.log");
  const log = path.join(work, "shutterd.log");
  const port = await freePort(33000);
  const rx = (command) => existsSync(record) &&
    readFileSync(record, "utf8").split("\n").some((line) => / RX /.test(line) && line.includes(command));

  // A move takes longer than two polls of the daemon, so that the page
  // cannot miss it.
  const sim = await startSim(env("SHUTTERD_SIM_BIN"), { link, record, moveTime: 5 });
  t.after(() => sim.stop());
  let daemon = await startDaemon(env("SHUTTERD_BIN"),
    [`--device=${link}`, `--port=${port}`, `--logfile=${log}`], log);
  t.after(() => stopDaemon(daemon));

  const page = await browser.newPage({ viewport: { width: 640, height: 600 } });
  await page.goto(pageUrl);
  await useAddress(page, `127.0.0.1:${port}`);
  const v = view(page);
  await waitForState(page, "Closed", 10000);
  const firstAnswer = await v.lastAnswer.getAttribute("datetime");
  assert.ok(firstAnswer, "the time of the last answer is shown");

  // button | command the controller must receive | state on arrival
  const steps = [
    [v.open, "SHUTTEROPEN?1,1,1,1,1", "Opened"],
    [v.close, "SHUTTERCLOSE?1,1,1,1,1", "Closed"],
  ];
  for (const [button, command, arrived] of steps) {
    await button.click();
    await waitFor(async () => /accepted/.test(await v.message.textContent()), 5000, "the command's acceptance");
    await waitFor(() => rx(command), 10000, `${command} at the simulator`);
    await waitForState(page, "Moving", 10000);
    await waitForState(page, arrived, 15000);
    if (arrived === "Opened") {
      await page.screenshot({ path: path.join(env("OUTPUT_DIR"), "web-page.png"), fullPage: true });
    }
  }
  assert.notEqual(await v.lastAnswer.getAttribute("datetime"), firstAnswer, "the last answer's time moves on");

  await stopDaemon(daemon);
  daemon = null;
  await waitForState(page, "Unreachable", 3 * POLL_MS);
  await v.open.click();
  await waitFor(async () => /not sent/.test(await v.message.textContent()), 5000, "a failed command shown");
  await page.close();
});
