// What the opponent lists cost the page after a keyboard user has tabbed through all twenty of them: DOM nodes
// and JavaScript heap (after a garbage collection), and the time of the walk, for 1,000 and 20,000 Legendaries.
// The baseline of each figure is a fresh page on the same reply, measured in the same run; with a second page
// folder (a before, say `git show main:ui/...` into a folder) both are reported. Not a test: it asserts nothing.
//
//   node tests/page/figures-lists.mjs [UI_FOLDER...]      (default: the ui folder of this tree)

import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const folders = process.argv.length > 2 ? process.argv.slice(2) : [path.resolve(here, "../../ui")];
const types = { "/index.html": "text/html", "/main.js": "text/javascript", "/style.css": "text/css" };

function serve(folder) {
  const server = createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    const name = types[p] ? p : "/index.html";
    res.writeHead(200, { "content-type": `${types[name]}; charset=utf-8`, "cache-control": "no-store" });
    res.end(readFileSync(path.join(folder, name)));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function reply(count) {
  const legendaries = Array.from({ length: count }, (_, i) => ({ key: `k${i}`, name: `Legendary ${i}` }));
  const recent = Array.from({ length: 20 }, (_, i) => ({
    deckName: `Deck ${i}`,
    gameMatchId: `m-${i}`,
    opponentChampionKey: `k${i * 7}`,
    playedAt: "2026-03-05T08:30:00Z",
    result: "win",
  }));
  return { linked: true, name: "Ann", status: "Ready.", pending: 0, recent, legendaries, site: "", version: "0.1.4" };
}

async function measure(browser, origin, status, walk) {
  const context = await browser.newContext({ viewport: { width: 380, height: 560 } });
  const page = await context.newPage();
  await page.addInitScript((s) => {
    window.__TRACKER__ = { invoke: (c) => (c === "status" ? Promise.resolve(s) : Promise.reject("no")), listen() {} };
  }, status);
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.querySelectorAll("#matches > li").length === 20);
  let ms = 0;
  if (walk) {
    await page.focus("#matches > li:nth-child(1) select");
    const started = performance.now();
    for (let n = 0; n < 19 * 3; n++) await page.keyboard.press("Tab");
    await page.click("#status");
    ms = performance.now() - started;
  }
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { nodes } = await cdp.send("Memory.getDOMCounters");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const options = await page.$$eval("option", (o) => o.length);
  await context.close();
  return { nodes, heap: usedSize, options, ms };
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu"],
});
const walks = {};
for (const folder of folders) {
  const server = await serve(folder);
  const origin = `http://127.0.0.1:${server.address().port}`;
  for (const count of [1000, 20000]) {
    const status = reply(count);
    const base = await measure(browser, origin, status, false);
    const after = await measure(browser, origin, status, true);
    walks[`${folder} ${count}`] = after.ms;
    console.log(
      `${folder}, ${count} Legendaries: options ${after.options} (fresh ${base.options}), ` +
        `DOM nodes ${(after.nodes / base.nodes).toFixed(2)}x, ` +
        `JS heap ${(after.heap / base.heap).toFixed(2)}x of a fresh page`,
    );
  }
  server.close();
}
if (folders.length > 1) {
  for (const count of [1000, 20000]) {
    const [first, ...rest] = folders.map((f) => walks[`${f} ${count}`]);
    const ratios = rest.map((ms) => (ms / first).toFixed(2)).join(", ");
    console.log(`walk through the twenty lists, ${count} Legendaries: ${ratios}x the time of ${folders[0]}`);
  }
}
await browser.close();
