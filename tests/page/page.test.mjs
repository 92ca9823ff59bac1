// The page in a real browser engine (Debian's Chromium, driven over playwright-core), served from 127.0.0.1
// with the same Content-Security-Policy the shell sends, against a recording stand-in for the shell's script
// interface.
//
//   node page.test.mjs [default artefact folder]
//
// Screenshots go to $TRACKER_ARTIFACTS, else to the folder given, else to a temporary folder.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../ui");
const artifacts = process.env.TRACKER_ARTIFACTS || process.argv[2] || path.join(tmpdir(), "tracker-artifacts");
mkdirSync(artifacts, { recursive: true });

const files = {
  "/index.html": { type: "text/html; charset=utf-8", body: readFileSync(path.join(uiDir, "index.html")) },
  "/main.js": { type: "text/javascript; charset=utf-8", body: readFileSync(path.join(uiDir, "main.js")) },
  "/style.css": { type: "text/css; charset=utf-8", body: readFileSync(path.join(uiDir, "style.css")) },
};
const scriptHash = `'sha256-${createHash("sha256").update(files["/main.js"].body).digest("base64")}'`;
const policy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " + `script-src 'self' ${scriptHash}`;

const SITE = "https://solmeretessark.com";

const firstStart = {
  linked: false,
  name: null,
  status: "",
  pending: 0,
  recent: [],
  legendaries: [],
  site: SITE,
  version: "0.1.4",
};

const legends = [
  { key: "ember", name: "Ember <i>Queen</i>" },
  { key: "tide", name: "Tide Warden" },
];

const matches = [
  {
    cardKeys: ["c1", "c2"],
    deckName: "Ashen <b>Tempo</b>",
    gameMatchId: "g-1",
    opponentChampionKey: "tide",
    playedAt: "2026-03-05T07:04:09Z",
    result: "win",
  },
  { cardKeys: [], deckName: null, gameMatchId: "m-2", playedAt: "2026-03-05T08:30:00Z", result: null },
  { gameMatchId: "m-3", opponentChampionKey: "gone", playedAt: null, result: "loss" },
  { deckName: "", gameMatchId: "t-4", playedAt: "yesterday-ish", result: "loss", opponentChampionKey: "ember" },
];

const linkedWithMatches = {
  linked: true,
  name: "<b>&amp;",
  status: "Match recorded.",
  pending: 3,
  recent: matches,
  legendaries: legends,
  site: SITE,
  version: "0.1.4",
};

// Runs in the page before its own script: the shell's global object, recording every call.
function installStandIn(initial) {
  const stub = {
    calls: [],
    handlers: {},
    replies: initial,
    violations: [],
    emit(event) {
      for (const h of this.handlers[event] || []) h(null);
    },
  };
  window.__stub = stub;
  document.addEventListener("securitypolicyviolation", (e) => stub.violations.push(e.violatedDirective));
  window.__TRACKER__ = {
    invoke(command, args) {
      // What reaches the shell is the JSON form of the arguments.
      stub.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const r = stub.replies[command];
      if (!r) return Promise.reject(`no reply for ${command}`);
      return "err" in r ? Promise.reject(r.err) : Promise.resolve(JSON.parse(JSON.stringify(r.ok)));
    },
    listen(event, handler) {
      stub.calls.push({ listen: event });
      (stub.handlers[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

let server;
let origin;
let browser;

before(async () => {
  server = createServer((req, res) => {
    const p = new URL(req.url, "http://x").pathname;
    const f = files[p] || files["/index.html"];
    const headers = { "content-type": f.type, "cache-control": "no-store" };
    if (f === files["/index.html"]) headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(f.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  // launch() gives every run a fresh profile folder of its own and removes it on close.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 60000,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// Opens the page with the stand-in answering `replies`; the page's timers run on a clock the test moves.
async function open(replies) {
  const context = await browser.newContext({
    viewport: { width: 380, height: 560 },
    locale: "en-US",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.clock.install({ time: new Date("2026-03-06T12:00:00Z") });
  await page.clock.pauseAt(new Date("2026-03-06T12:00:01Z"));
  await page.addInitScript(installStandIn, replies);
  const response = await page.goto(`${origin}/index.html`);
  assert.equal(response.headers()["content-security-policy"], policy);
  await waitForCalls(page, (calls) => calls.some((c) => c.command === "status"));
  await settle(page);
  return { page, context, errors };
}

const calls = (page) => page.evaluate(() => window.__stub.calls);
const commands = async (page) => (await calls(page)).filter((c) => c.command).map((c) => c.command);
const setReply = (page, command, reply) =>
  page.evaluate(([c, r]) => {
    window.__stub.replies[c] = r;
  }, [command, reply]);
const clearCalls = (page) =>
  page.evaluate(() => {
    window.__stub.calls.length = 0;
  });

async function waitFor(page, fn) {
  const deadline = Date.now() + 10000;
  while (!(await page.evaluate(fn))) {
    if (Date.now() > deadline) assert.fail(`never true: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function waitForCalls(page, predicate) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const c = await calls(page);
    if (predicate(c)) return c;
    if (Date.now() > deadline) assert.fail(`calls never matched; got ${JSON.stringify(c)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Lets every reply already promised reach the page: a few real tasks (the page's timers are on the test's clock,
// message ports are not).
async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) {
      await new Promise((resolve) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve();
        ch.port2.postMessage(0);
      });
    }
  });
}

async function close({ page, context, errors }) {
  const violations = await page.evaluate(() => window.__stub.violations);
  assert.deepEqual(violations, [], "the policy blocked something of the page's own");
  assert.deepEqual(errors, []);
  await context.close();
}

// What an item shows, read back from the DOM.
function readItems(page) {
  return page.$$eval("#matches > li", (lis) =>
    lis.map((li) => ({
      className: li.className,
      deck: li.querySelector(".top .deck").textContent,
      time: li.querySelector(".top .muted").textContent,
      toggles: [...li.querySelectorAll(".controls button")].map((b) => [
        b.className,
        b.textContent,
        b.getAttribute("aria-pressed"),
      ]),
      label: li.querySelector("select").getAttribute("aria-label"),
      options: [...li.querySelectorAll("option")].map((o) => [o.value, o.text]),
      chosen: li.querySelector("select").value,
      elements: li.querySelectorAll(".deck *, option *").length,
    })),
  );
}

describe("the page", { timeout: 120000 }, () => {
  test("first start: the link form, the placeholders and the fixed texts", async () => {
    const t = await open({ status: { ok: firstStart } });
    const { page } = t;
    const c = await calls(page);
    assert.deepEqual(c.slice(0, 3), [{ listen: "changed" }, { listen: "match" }, { command: "status", args: null }]);

    const shown = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        title: document.title,
        status: $("status").textContent,
        linkHidden: $("link").hidden,
        accountHidden: $("account").hidden,
        version: $("version").textContent,
        siteHref: $("site-link").getAttribute("href"),
        siteText: $("site-link").textContent,
        siteTarget: $("site-link").target,
        pendingHidden: $("pending").hidden,
        pendingText: $("pending").textContent,
        items: $("matches").children.length,
        empty: $("empty").hidden ? null : $("empty").textContent,
        error: $("link-error").textContent,
        help: document.querySelector("section:not([id]) p.muted").textContent,
        kbd: [...document.querySelectorAll("kbd")].map((k) => k.textContent),
        footer: document.querySelector("footer").textContent,
      };
    });
    assert.deepEqual(shown, {
      title: "Solmere Tessark Tracker",
      status: "Starting\u2026",
      linkHidden: false,
      accountHidden: true,
      version: "v0.1.4",
      siteHref: `${SITE}/tracker`,
      siteText: "solmeretessark.com/tracker",
      siteTarget: "_blank",
      pendingHidden: true,
      pendingText: "0 waiting to upload.",
      items: 0,
      empty: "No matches yet. Log your first one after a game.",
      error: "",
      help:
        "Or press Ctrl+Alt+W / L in game. Pressed the wrong one? Press the other within a minute to correct it. " +
        "Your deck is picked up from the game automatically.",
      kbd: ["Ctrl", "Alt", "W", "L"],
      footer: "Reads your active deck from the files Solmere TCG saves on this PC. Never touches the game or your screen.",
    });
    assert.ok(await page.isVisible("#link-form"));
    assert.ok(!(await page.isVisible("#unlink")));
    await page.screenshot({ path: path.join(artifacts, "page-unlinked.png") });

    // The policy is in force: script the page did not bring is refused, so an empty violation list means
    // main.js ran under it untouched.
    await page.evaluate(() => {
      window.__inline = false;
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.body.append(s);
    });
    await waitFor(page, () => window.__stub.violations.length > 0);
    const ran = await page.evaluate(() => ({ ran: window.__inline, blocked: window.__stub.violations.splice(0) }));
    assert.deepEqual(ran, { ran: false, blocked: ["script-src-elem"] });
    t.errors.length = 0;  // the console's report of that refusal
    await close(t);
  });

  test("linked with matches: texts, classes and toggles; outside texts stay text", async () => {
    const t = await open({ status: { ok: linkedWithMatches } });
    const { page } = t;
    const head = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        status: $("status").textContent,
        linkHidden: $("link").hidden,
        accountHidden: $("account").hidden,
        name: $("name").textContent,
        nameChildren: $("name").children.length,
        pendingHidden: $("pending").hidden,
        pendingText: $("pending").textContent,
        emptyHidden: $("empty").hidden,
      };
    });
    assert.deepEqual(head, {
      status: "Match recorded.",
      linkHidden: true,
      accountHidden: false,
      name: "<b>&amp;",
      nameChildren: 0,
      pendingHidden: false,
      pendingText: "3 waiting to upload.",
      emptyHidden: true,
    });
    assert.equal(await page.innerText("#account .row span"), "Linked as <b>&amp;");

    const opts = [
      ["", "Opponent's Legendary\u2026"],
      ["ember", "Ember <i>Queen</i>"],
      ["tide", "Tide Warden"],
    ];
    const toggles = (result) => [
      [result === "win" ? "pick win on" : "pick win", "Win", String(result === "win")],
      [result === "loss" ? "pick loss on" : "pick loss", "Loss", String(result === "loss")],
    ];
    const base = { label: "Opponent's Legendary", options: opts, elements: 0 };
    assert.deepEqual(await readItems(page), [
      { ...base, className: "", deck: "Ashen <b>Tempo</b>", time: "Mar 5, 7:04 AM", toggles: toggles("win"), chosen: "tide" },
      { ...base, className: "ask", deck: "Unknown deck", time: "Mar 5, 8:30 AM", toggles: toggles(null), chosen: "" },
      // an opponent key the list does not know leaves the first option showing; a null time shows nothing
      { ...base, className: "", deck: "Unknown deck", time: "", toggles: toggles("loss"), chosen: "" },
      { ...base, className: "", deck: "Unknown deck", time: "", toggles: toggles("loss"), chosen: "ember" },
    ]);
    await page.screenshot({ path: path.join(artifacts, "page-linked.png"), fullPage: true });
    await close(t);
  });

  test("an entry that is not a match object is drawn without details and spoils nothing else", async () => {
    const t = await open({ status: { ok: { ...linkedWithMatches, recent: [null, 7, matches[0]] } } });
    const items = await readItems(t.page);
    assert.deepEqual(
      items.map((i) => [i.className, i.deck, i.time, i.chosen]),
      [
        ["ask", "Unknown deck", "", ""],
        ["ask", "Unknown deck", "", ""],
        ["", "Ashen <b>Tempo</b>", "Mar 5, 7:04 AM", "tide"],
      ],
    );
    assert.equal(await t.page.isVisible("#empty"), false);
    await close(t);
  });

  test("each control sends its command with its arguments, and redraws only on success", async () => {
    const t = await open({
      status: { ok: linkedWithMatches },
      answer: { ok: null },
      log: { ok: null },
      unlink: { ok: null },
    });
    const { page } = t;
    const item = (n) => `#matches > li:nth-child(${n})`;

    const cases = [
      {
        act: () => page.click(`${item(1)} button.loss`),
        sent: { command: "answer", args: { gameMatchId: "g-1", playedAt: "2026-03-05T07:04:09Z", result: "loss", opponent: null } },
      },
      {
        // the toggle that is already on sends its result again
        act: () => page.click(`${item(1)} button.win`),
        sent: { command: "answer", args: { gameMatchId: "g-1", playedAt: "2026-03-05T07:04:09Z", result: "win", opponent: null } },
      },
      {
        act: () => page.selectOption(`${item(2)} select`, "ember"),
        sent: { command: "answer", args: { gameMatchId: "m-2", playedAt: "2026-03-05T08:30:00Z", result: null, opponent: "ember" } },
      },
      {
        // a stored match without a time still sends the key, as null
        act: () => page.click(`${item(3)} button.win`),
        sent: { command: "answer", args: { gameMatchId: "m-3", playedAt: null, result: "win", opponent: null } },
      },
      { act: () => page.click("#log-win"), sent: { command: "log", args: { result: "win" } } },
      { act: () => page.click("#log-loss"), sent: { command: "log", args: { result: "loss" } } },
      { act: () => page.click("#unlink"), sent: { command: "unlink", args: null } },
    ];
    for (const { act, sent } of cases) {
      await clearCalls(page);
      await act();
      const c = await waitForCalls(page, (cs) => cs.length >= 2);
      assert.deepEqual(c, [sent, { command: "status", args: null }]);
      await settle(page);
    }

    // Choosing the first option sends nothing.
    await clearCalls(page);
    await page.selectOption(`${item(1)} select`, "");
    await settle(page);
    assert.deepEqual(await calls(page), []);

    // A rejected command shows nothing and draws nothing.
    for (const c of ["answer", "log"]) await setReply(page, c, { err: "no" });
    await clearCalls(page);
    await page.click(`${item(2)} button.win`);
    await page.click("#log-win");
    await waitForCalls(page, (cs) => cs.length >= 2);
    await settle(page);
    assert.deepEqual(await commands(page), ["answer", "log"]);
    assert.equal(await page.textContent("#link-error"), "");
    await close(t);
  });

  test("the link form: typed text sent unchanged, an error shown as text, then a success clears both", async () => {
    const t = await open({ status: { ok: firstStart }, link: { err: "Code <b>expired</b>" } });
    const { page } = t;
    await page.click("#code");
    await page.keyboard.type("abcd1234xyz99");
    assert.equal(await page.inputValue("#code"), "abcd1234xyz9");
    assert.equal(await page.$eval("#code", (e) => getComputedStyle(e).textTransform), "uppercase");

    await clearCalls(page);
    await page.click("#link-form button");
    let c = await waitForCalls(page, (cs) => cs.length >= 2);
    assert.deepEqual(c, [
      { command: "link", args: { code: "abcd1234xyz9" } },
      { command: "status", args: null },
    ]);
    await settle(page);
    assert.equal(await page.textContent("#link-error"), "Code <b>expired</b>");
    assert.equal(await page.$eval("#link-error", (e) => e.children.length), 0);
    assert.equal(await page.inputValue("#code"), "abcd1234xyz9");
    assert.equal(page.url(), `${origin}/index.html`, "the form navigated");

    await setReply(page, "link", { ok: "Ann" });
    await setReply(page, "status", { ok: { ...firstStart, linked: true, name: "Ann", status: "Ready." } });
    await clearCalls(page);
    await page.press("#code", "Enter");
    c = await waitForCalls(page, (cs) => cs.length >= 2);
    assert.deepEqual(c, [
      { command: "link", args: { code: "abcd1234xyz9" } },
      { command: "status", args: null },
    ]);
    await settle(page);
    assert.equal(await page.inputValue("#code"), "");
    assert.equal(await page.textContent("#link-error"), "");
    assert.equal(await page.textContent("#name"), "Ann");
    assert.ok(await page.isVisible("#unlink"));
    assert.ok(!(await page.isVisible("#link-form")));
    await close(t);
  });

  test("the poll redraws every 5 s until a reply brings Legendaries, then stops for good", async () => {
    const t = await open({ status: { ok: firstStart } });
    const { page } = t;
    const statusCalls = async () => (await commands(page)).filter((c) => c === "status").length;
    assert.equal(await statusCalls(), 1);

    await page.clock.runFor(4999);
    await settle(page);
    assert.equal(await statusCalls(), 1);
    await page.clock.runFor(1);
    await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === 2);
    await page.clock.runFor(5000);
    await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === 3);

    // The list arrives with this tick's reply; the next tick stops the poll without a redraw.
    await setReply(page, "status", { ok: { ...firstStart, linked: true, legendaries: legends } });
    await page.clock.runFor(5000);
    await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === 4);
    await settle(page);
    await page.clock.runFor(30000);
    await settle(page);
    assert.equal(await statusCalls(), 4);

    // Events still redraw, and the poll stays stopped after unlinking.
    await setReply(page, "status", { ok: { ...firstStart, name: "Ann", status: "Unlinked.", legendaries: legends } });
    await page.evaluate(() => window.__stub.emit("changed"));
    await page.evaluate(() => window.__stub.emit("match"));
    await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === 6);
    await page.clock.runFor(20000);
    await settle(page);
    assert.equal(await statusCalls(), 6);
    assert.equal(await page.textContent("#status"), "Unlinked.");
    assert.ok(await page.isVisible("#link-form"));
    await close(t);
  });

  test("a redraw leaves the item of a focused opponent list as it is and redraws it once it loses focus", async () => {
    const t = await open({ status: { ok: linkedWithMatches } });
    const { page } = t;
    await page.focus("#matches > li:nth-child(2) select");
    await page.evaluate(() => {
      window.__kept = document.activeElement;
    });

    const next = structuredClone(linkedWithMatches);
    next.status = "Loss logged.";
    next.pending = 0;
    next.recent[0].result = "loss";
    next.recent[1].result = "win";
    next.recent.unshift({ gameMatchId: "m-5", playedAt: "2026-03-06T11:00:00Z", result: "win", deckName: "New" });
    await setReply(page, "status", { ok: next });
    await clearCalls(page);
    await page.evaluate(() => window.__stub.emit("changed"));
    await waitForCalls(page, (cs) => cs.length === 1);
    await settle(page);

    const during = await page.evaluate(() => ({
      kept: document.activeElement === window.__kept,
      keptAt: [...document.getElementById("matches").children].indexOf(window.__kept.closest("li")),
      status: document.getElementById("status").textContent,
      pendingHidden: document.getElementById("pending").hidden,
    }));
    assert.deepEqual(during, { kept: true, keptAt: 2, status: "Loss logged.", pendingHidden: true });
    let items = await readItems(page);
    assert.deepEqual(
      items.map((i) => [i.deck, i.toggles.map((b) => b[0])]),
      [
        ["New", ["pick win on", "pick loss"]],
        ["Ashen <b>Tempo</b>", ["pick win", "pick loss on"]],
        ["Unknown deck", ["pick win", "pick loss"]], // still as drawn before: the list has focus
        ["Unknown deck", ["pick win", "pick loss on"]],
        ["Unknown deck", ["pick win", "pick loss on"]],
      ],
    );

    // Several redraws while it has focus lead to one redraw after it.
    await page.evaluate(() => window.__stub.emit("match"));
    await waitForCalls(page, (cs) => cs.length === 2);
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement === window.__kept), true);
    await page.evaluate(() => window.__kept.blur());
    await waitForCalls(page, (cs) => cs.length === 3);
    await settle(page);
    items = await readItems(page);
    assert.equal(items.length, 5);
    assert.deepEqual(items[2].toggles[0], ["pick win on", "Win", "true"]);
    assert.equal(await page.evaluate(() => document.contains(window.__kept)), false);
    await settle(page);
    assert.equal((await calls(page)).length, 3);
    await close(t);
  });
});
