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

// The upper bound of every wait: generous, so that a machine loaded on every core does not reach it.
const bound = 30000;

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

// Runs in the page before its own script: the shell's global object, recording every call. Without replies
// given, the status reply is the one the test left in the origin's storage (a fresh page built from a reply).
function installStandIn(initial) {
  const kept = initial ? null : localStorage.getItem("tracker-reply");
  const stub = {
    calls: [],
    handlers: {},
    replies: initial ?? (kept ? { status: { ok: JSON.parse(kept) } } : {}),
    // When set, `answer` plays the system: {accept} says whether it is taken.
    system: null,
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
      if (command === "answer" && stub.system) {
        // The shell refuses a time that is not text; a taken answer merges its members that are not null into
        // the stored match with its id, or becomes the first match.
        const { gameMatchId, playedAt, result, opponent } = args;
        if (!stub.system.accept || typeof playedAt !== "string") return Promise.reject("answer refused");
        const reply = stub.replies.status.ok;
        const patch = { gameMatchId, opponentChampionKey: opponent ?? null, playedAt, result: result ?? null };
        const stored = reply.recent.find((m) => m.gameMatchId === gameMatchId);
        if (!stored) reply.recent = [patch, ...reply.recent].slice(0, 20);
        else for (const [k, v] of Object.entries(patch)) if (v !== null) stored[k] = v;
        return Promise.resolve(null);
      }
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

// Runs in every page before its own script: the document as lines (each element with its attributes, a list's
// choice and an input's text; each text; where the focus is), and the way to an element and back.
function installProbes() {
  const pathOf = (el) => {
    const path = [];
    for (let n = el; n && n !== document.body; n = n.parentElement) {
      path.unshift([...n.parentElement.children].indexOf(n));
    }
    return path;
  };
  window.__probe = {
    pathOf,
    at: (path) => path.reduce((n, i) => n?.children[i], document.body),
    shot() {
      const lines = [];
      const walk = (n, pad) => {
        if (n.nodeType === Node.TEXT_NODE) lines.push(pad + JSON.stringify(n.data));
        if (n.nodeType !== Node.ELEMENT_NODE || n.tagName === "SCRIPT") return;
        const attrs = [...n.attributes].map((a) => ` ${a.name}=${JSON.stringify(a.value)}`).sort();
        if (n.tagName === "SELECT") attrs.push(` (choice ${n.selectedIndex})`);
        if (n.tagName === "INPUT") attrs.push(` (text ${JSON.stringify(n.value)})`);
        lines.push(`${pad}<${n.tagName.toLowerCase()}${attrs.join("")}>`);
        for (const c of n.childNodes) walk(c, pad + " ");
      };
      walk(document.body, "");
      const a = document.activeElement;
      lines.push(`focus ${a === null || a === document.body ? "-" : pathOf(a).join(".")}`);
      return lines;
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

// A page of its own at the window's size, in the locale and time zone the expected texts are written in.
async function newPage() {
  const context = await browser.newContext({
    viewport: { width: 380, height: 560 },
    locale: "en-US",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  page.setDefaultTimeout(bound);
  return { page, context };
}

// Opens the page with the stand-in answering `replies`; the page's timers run on a clock the test moves.
async function open(replies) {
  const { page, context } = await newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.clock.install({ time: new Date("2026-03-06T12:00:00Z") });
  await page.clock.pauseAt(new Date("2026-03-06T12:00:01Z"));
  await page.addInitScript(installStandIn, replies);
  await page.addInitScript(installProbes);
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
  const deadline = Date.now() + bound;
  while (!(await page.evaluate(fn))) {
    if (Date.now() > deadline) assert.fail(`never true: ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function waitForCalls(page, predicate) {
  const deadline = Date.now() + bound;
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

// What an item shows, read back from the DOM: `shown` is the text of the closed list, `options` what the list
// offers once the user opens it (it gets focus first, as it does from the pointer or the keyboard).
function readItems(page) {
  return page.$$eval("#matches > li", (lis) => {
    const before = document.activeElement;
    const items = lis.map((li) => {
      const select = li.querySelector("select");
      const item = {
        className: li.className,
        deck: li.querySelector(".top .deck").textContent,
        time: li.querySelector(".top .muted").textContent,
        toggles: [...li.querySelectorAll(".controls button")].map((b) => [
          b.className,
          b.textContent,
          b.getAttribute("aria-pressed"),
        ]),
        label: select.getAttribute("aria-label"),
        chosen: select.value,
        shown: select.selectedOptions[0]?.text ?? null,
        elements: li.querySelectorAll(".deck *, option *").length,
      };
      select.focus();
      item.options = [...select.options].map((o) => [o.value, o.text]);
      item.elements += li.querySelectorAll("option *").length;
      select.blur();
      return item;
    });
    before?.focus?.();
    return items;
  });
}

// --- The page against a fresh one: whatever the user and the replies did, the document shows what a page opened
// on the same reply shows once the user holds the same element (and, in a list, the same choice).

// A fresh page in a context of its own, rebuilt from a reply for every comparison.
async function openFresh() {
  const { page, context } = await newPage();
  await page.addInitScript(installStandIn, null);
  await page.addInitScript(installProbes);
  await page.goto(`${origin}/index.html`);
  return { page, context };
}

async function freshShot(fresh, reply, focus, choice) {
  await fresh.evaluate((r) => localStorage.setItem("tracker-reply", r), JSON.stringify(reply));
  await fresh.reload();
  await waitFor(fresh, () => window.__stub.calls.some((c) => c.command === "status"));
  await settle(fresh);
  return fresh.evaluate(
    ([path, index]) => {
      if (path !== null) {
        const el = window.__probe.at(path);
        el.focus();
        if (index !== null) el.selectedIndex = index;
      }
      return window.__probe.shot();
    },
    [focus, choice],
  );
}

function assertSameLines(live, fresh, what) {
  for (let i = 0; i < Math.max(live.length, fresh.length); i++) {
    if (live[i] === fresh[i]) continue;
    const around = (lines) => lines.slice(Math.max(0, i - 5), i + 3).join("\n");
    assert.fail(
      `${what}: the page differs from a fresh one at line ${i}\n` +
        `--- the page\n${around(live)}\n--- a fresh page\n${around(fresh)}`,
    );
  }
}

const FIRST = "Opponent's Legendary\u2026";
const item = (i) => `#matches > li:nth-child(${i + 1})`;

// A user of the page, with what they expect of it: the answers each action sends, the element they hold, and
// in a focused list the choice they hold (the list as they reached it, then moved by their own hand). After
// every action the page is compared with a fresh one built from the system's reply.
class User {
  constructor(t, fresh) {
    this.t = t;
    this.page = t.page;
    this.fresh = fresh;
    // null (the page's body), { kind: "other", id, section } (the match or the section of a control) or
    // { kind: "list", id, choice, committed, stepped }
    this.focus = null;
    this.expected = [];
    this.steps = 0;
  }

  static async start(reply, fresh) {
    const t = await open({ status: { ok: reply } });
    const user = new User(t, fresh);
    await t.page.evaluate(() => {
      window.__stub.system = { accept: true };
      window.__focused = null;
      window.__mutations = 0;
      new MutationObserver((records) => {
        window.__mutations += records.length;
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    user.reply = structuredClone(reply);
    return user;
  }

  record(id) {
    return this.reply.recent.find((m) => m.gameMatchId === id);
  }
  options() {
    return ["", ...this.reply.legendaries.map((l) => l.key)];
  }
  // The key a closed list shows for a match: its opponent when the Legendaries know it, else the first option.
  shownKey(id) {
    const key = this.record(id)?.opponentChampionKey;
    return typeof key === "string" && this.reply.legendaries.some((l) => l.key === key) ? key : "";
  }
  list() {
    return this.focus?.kind === "list" ? this.focus : null;
  }

  expectAnswer(id, result, opponent) {
    this.expected.push({ gameMatchId: id, playedAt: this.record(id).playedAt ?? null, result, opponent });
  }
  // A choice of the list is sent when the user moved it off what the list showed, to something that is neither
  // the first option nor the stored opponent.
  sendChoice(list) {
    const value = this.options()[list.choice];
    list.stepped = false;
    if (value === "" || value === list.committed || value === this.record(list.id).opponentChampionKey) return;
    list.committed = value;
    list.sent = value;
    this.expectAnswer(list.id, null, value);
  }
  leaving() {
    const list = this.list();
    if (list) this.sendChoice(list);
    this.focus = null;
  }
  // The element the user now holds, as the browser moved the focus.
  async entered() {
    const at = await this.page.evaluate(() => {
      const a = document.activeElement;
      window.__focused = a === document.body ? null : a;
      if (window.__focused === null) return null;
      const li = a.closest("#matches > li");
      const section = a.closest("section[id]")?.id ?? null;
      return { list: a.tagName === "SELECT", index: li ? [...li.parentElement.children].indexOf(li) : -1, section };
    });
    if (at === null) this.focus = null;
    else if (!at.list) {
      this.focus = { kind: "other", id: this.reply.recent[at.index]?.gameMatchId ?? null, section: at.section };
    } else {
      const id = this.reply.recent[at.index].gameMatchId;
      const key = this.shownKey(id);
      this.focus = { kind: "list", id, choice: this.options().indexOf(key), committed: key, stepped: false };
    }
  }

  // --- what the user does
  async focusList(i) {
    if (this.list()?.id === this.reply.recent[i].gameMatchId) return;
    this.leaving();
    await this.page.focus(`${item(i)} select`);
    await this.entered();
  }
  // The pointer on a list: it takes the focus and the page fills it, as for the web view's own pop-up.
  async openList(i) {
    const id = this.reply.recent[i].gameMatchId;
    const already = this.list()?.id === id;
    if (!already) this.leaving();
    await this.page.evaluate((sel) => {
      const s = document.querySelector(sel);
      s.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
      s.focus();
    }, `${item(i)} select`);
    if (!already) await this.entered();
    this.list().stepped = false;
  }
  // A step of the focused, closed list with a key.
  async step(key) {
    const list = this.list();
    const last = this.options().length - 1;
    const moved = { ArrowDown: Math.min(list.choice + 1, last), ArrowUp: Math.max(list.choice - 1, 0), Home: 0, End: last };
    list.choice = moved[key];
    list.stepped = true;
    await this.page.keyboard.press(key);
  }
  // A choice from the opened list (index 0 is the first option).
  async pick(index) {
    const list = this.list();
    const i = this.reply.recent.findIndex((m) => m.gameMatchId === list.id);
    await this.openList(i);
    list.choice = index;
    this.sendChoice(list);
    await this.page.selectOption(`${item(i)} select`, { index });
  }
  // Return after steps of the keys.
  async confirm() {
    this.sendChoice(this.list());
    await this.page.keyboard.press("Enter");
  }
  async leave(how) {
    this.leaving();
    if (how === "click") await this.page.click("#status");
    else await this.page.keyboard.press(how);
    await this.entered();
  }
  async toggle(i, word) {
    const id = this.reply.recent[i].gameMatchId;
    this.leaving();
    this.expectAnswer(id, word, null);
    await this.page.click(`${item(i)} button.${word}`);
    await this.entered();
  }
  async answers(accept) {
    await this.page.evaluate((a) => {
      window.__stub.system.accept = a;
    }, accept);
  }
  // A reply from the system with an event; the same reply again changes nothing in the document.
  async replyWith(next, event = "changed") {
    const same = JSON.stringify(next) === JSON.stringify(this.reply);
    await setReply(this.page, "status", { ok: next });
    await this.page.evaluate((e) => {
      window.__mutations = 0;
      window.__stub.emit(e);
    }, event);
    await this.check(same ? "an identical reply" : "a reply");
    if (same) {
      const changes = await this.page.evaluate(() => window.__mutations);
      assert.equal(changes, 0, `step ${this.steps}: an identical reply changed the document`);
    }
  }

  // --- after every action
  async check(what) {
    this.steps += 1;
    const label = `step ${this.steps} (${what})`;
    await settle(this.page);
    const sent = (await calls(this.page)).filter((c) => c.command === "answer").map((c) => c.args);
    await clearCalls(this.page);
    assert.deepEqual(sent, this.expected, `${label}: the answers sent`);
    this.expected = [];
    this.reply = await this.page.evaluate(() => window.__stub.replies.status.ok);
    const list = this.list();
    // An opponent sent from a list that keeps the focus: once its answer ended the list shows the stored one.
    if (list?.sent !== undefined) {
      if (this.options()[list.choice] === list.sent) {
        list.committed = this.shownKey(list.id);
        list.choice = this.options().indexOf(list.committed);
      }
      delete list.sent;
    }
    const lost = await this.page.evaluate(() => {
      const held = window.__focused ?? document.body;
      const name = (el) => `${el.tagName} ${el.getAttribute("aria-label") ?? el.id}`;
      return document.activeElement === held ? null : `${name(held)} (now on ${name(document.activeElement)})`;
    });
    assert.equal(lost, null, `${label}: the focus left the element the user holds`);
    const live = await this.page.evaluate(() => window.__probe.shot());
    const at = live.at(-1).slice("focus ".length);
    const path = at === "-" ? null : at.split(".").map(Number);
    assertSameLines(live, await freshShot(this.fresh, this.reply, path, list ? list.choice : null), label);
  }

  async done() {
    await close(this.t);
  }
}

// What a match's list shows, closed, and how many options the whole document holds.
const shownIn = (page, i) => page.$eval(`${item(i)} select`, (s) => s.selectedOptions[0]?.text ?? null);
const optionCount = (page) => page.$$eval("option", (o) => o.length);

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const tideMatch = {
  cardKeys: [],
  deckName: "Ember Rush",
  gameMatchId: "g-1",
  opponentChampionKey: "tide",
  playedAt: "2026-03-01T10:15:00Z",
  result: "win",
};
const withTide = { ...linkedWithMatches, pending: 0, recent: [tideMatch, ...matches.slice(1)] };

describe("the page", { timeout: 1200000 }, () => {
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
    const base = { options: opts, elements: 0 };
    const first = "Opponent's Legendary\u2026";
    const label = (match) => `Opponent's Legendary, ${match}`;
    assert.deepEqual(await readItems(page), [
      { ...base, className: "", deck: "Ashen <b>Tempo</b>", time: "Mar 5, 7:04 AM", toggles: toggles("win"), chosen: "tide", shown: "Tide Warden", label: label("Ashen <b>Tempo</b>, Mar 5, 7:04 AM") },
      { ...base, className: "ask", deck: "Unknown deck", time: "Mar 5, 8:30 AM", toggles: toggles(null), chosen: "", shown: first, label: label("Unknown deck, Mar 5, 8:30 AM") },
      // an opponent key the list does not know leaves the first option showing; a null time shows nothing
      { ...base, className: "", deck: "Unknown deck", time: "", toggles: toggles("loss"), chosen: "", shown: first, label: label("Unknown deck") },
      { ...base, className: "", deck: "Unknown deck", time: "", toggles: toggles("loss"), chosen: "ember", shown: "Ember <i>Queen</i>", label: label("Unknown deck") },
    ]);

    // Each match's controls are told apart by their accessible names, as the browser's accessibility tree
    // computes them; the visible text comes first. The last two matches have neither deck nor time, and the
    // large button is the one control named just "Win".
    const named = [
      ["button", "Win, Ashen <b>Tempo</b>, Mar 5, 7:04 AM", 1],
      ["button", "Loss, Ashen <b>Tempo</b>, Mar 5, 7:04 AM", 1],
      ["combobox", "Opponent's Legendary, Ashen <b>Tempo</b>, Mar 5, 7:04 AM", 1],
      ["button", "Win, Unknown deck, Mar 5, 8:30 AM", 1],
      ["combobox", "Opponent's Legendary, Unknown deck, Mar 5, 8:30 AM", 1],
      ["button", "Loss, Unknown deck", 2],
      ["button", "Win", 1],
    ];
    for (const [role, name, count] of named) {
      assert.equal(await page.getByRole(role, { name, exact: true }).count(), count, name);
    }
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
        act: async () => {
          await page.focus(`${item(2)} select`);
          await page.selectOption(`${item(2)} select`, "ember");
        },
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
    await page.focus(`${item(1)} select`);
    await page.selectOption(`${item(1)} select`, "");
    await page.evaluate(() => document.activeElement.blur());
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
    // The browser's accessibility tree has the error line as a polite live region: a screen reader reads each
    // new error out without taking the user away from the form.
    const cdp = await t.context.newCDPSession(page);
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#link-error" });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    const live = nodes[0].properties.find((p) => p.name === "live");
    assert.equal(live?.value.value, "polite");
    await cdp.detach();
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


  test("a hidden page fetches nothing: events and poll ticks only mark it behind, and it draws once when shown", async () => {
    const t = await open({ status: { ok: firstStart } });
    const { page } = t;
    const statusCalls = async () => (await commands(page)).filter((c) => c === "status").length;
    // The web view reports the window's hiding as the document's visibility.
    const show = (state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
        Object.defineProperty(document, "hidden", { configurable: true, get: () => s === "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    const emit = (event) => page.evaluate((e) => window.__stub.emit(e), event);
    const linked = { ...firstStart, linked: true, name: "Ann", status: "Match recorded.", recent: matches.slice(0, 1) };

    // Each way of falling behind while hidden: what arrives is drawn once, on showing, from the reply of then.
    for (const [what, fallBehind] of [
      ["a changed event", () => emit("changed")],
      ["a match event", () => emit("match")],
      ["a poll tick", () => page.clock.runFor(5000)],
      ["events and ticks together", async () => {
        await emit("changed");
        await page.clock.runFor(5000);
        await emit("match");
        await page.clock.runFor(5000);
      }],
    ]) {
      const before = await statusCalls();
      await show("hidden");
      await setReply(page, "status", { ok: { ...linked, status: `After ${what}` } });
      await fallBehind();
      await settle(page);
      assert.equal(await statusCalls(), before, `${what} fetched while hidden`);
      assert.notEqual(await page.textContent("#status"), `After ${what}`);
      await show("visible");
      await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === before + 1);
      await settle(page);
      assert.equal(await statusCalls(), before + 1, `showing after ${what} fetched more than once`);
      assert.equal(await page.textContent("#status"), `After ${what}`);
      assert.ok(await page.isVisible("#unlink"));
      assert.equal((await readItems(page)).length, 1);
    }

    // Hidden and shown again with nothing arrived: nothing to fetch. Shown, events fetch at once as ever.
    const before = await statusCalls();
    await show("hidden");
    await show("visible");
    await settle(page);
    assert.equal(await statusCalls(), before);
    await emit("changed");
    await waitForCalls(page, (cs) => cs.filter((x) => x.command === "status").length === before + 1);
    await close(t);
  });
  test("while an opponent list has focus only the list stays as it is; the rest of its item follows every redraw", async () => {
    const t = await open({ status: { ok: linkedWithMatches }, answer: { ok: null } });
    const { page } = t;
    await page.focus("#matches > li:nth-child(2) select");
    await page.evaluate(() => {
      window.__kept = document.activeElement;
    });

    // A correction from the keyboard shortcut while the list keeps the focus, and a new match above it.
    const next = structuredClone(linkedWithMatches);
    next.status = "Loss logged.";
    next.pending = 0;
    next.recent[0].result = "loss";
    next.recent[1].result = "win";
    next.recent[1].opponentChampionKey = "tide";
    next.recent[1].playedAt = "2026-03-05T08:31:00Z";
    next.recent.unshift({ gameMatchId: "m-5", playedAt: "2026-03-06T11:00:00Z", result: "win", deckName: "New" });
    await setReply(page, "status", { ok: next });
    await clearCalls(page);
    await page.evaluate(() => window.__stub.emit("changed"));
    await waitForCalls(page, (cs) => cs.length === 1);
    await settle(page);

    const during = await page.evaluate(() => {
      const li = window.__kept.closest("li");
      return {
        kept: document.activeElement === window.__kept,
        keptAt: [...document.getElementById("matches").children].indexOf(li),
        className: li.className,
        toggles: [...li.querySelectorAll("button")].map((b) => [b.className, b.getAttribute("aria-pressed")]),
        list: window.__kept.value,
        status: document.getElementById("status").textContent,
      };
    });
    assert.deepEqual(during, {
      kept: true,
      keptAt: 2,
      className: "", // result and opponent are both known now: no amber outline
      toggles: [["pick win on", "true"], ["pick loss", "false"]],
      list: "", // the list itself is left to the user's hand
      status: "Loss logged.",
    });

    // Its handlers act on the record of the last redraw.
    await clearCalls(page);
    await page.click("#matches > li:nth-child(3) button.loss");
    let c = await waitForCalls(page, (cs) => cs.length >= 2);
    assert.deepEqual(c[0], {
      command: "answer",
      args: { gameMatchId: "m-2", playedAt: "2026-03-05T08:31:00Z", result: "loss", opponent: null },
    });
    await settle(page);

    // Once the list has lost focus it shows the stored opponent, without another status call.
    assert.equal(await page.evaluate(() => document.contains(window.__kept) && document.activeElement !== window.__kept), true);
    const items = await readItems(page);
    assert.deepEqual(
      items.map((i) => [i.deck, i.className, i.toggles.map((b) => b[0]), i.shown]),
      [
        ["New", "ask", ["pick win on", "pick loss"], "Opponent's Legendary\u2026"],
        ["Ashen <b>Tempo</b>", "", ["pick win", "pick loss on"], "Tide Warden"],
        ["Unknown deck", "", ["pick win on", "pick loss"], "Tide Warden"],
        ["Unknown deck", "", ["pick win", "pick loss on"], "Opponent's Legendary\u2026"],
        ["Unknown deck", "", ["pick win", "pick loss on"], "Ember <i>Queen</i>"],
      ],
    );
    await close(t);
  });

  test("a redraw with the reply already on screen changes nothing, and the keyboard focus survives any redraw", async () => {
    const t = await open({ status: { ok: linkedWithMatches }, answer: { ok: null } });
    const { page } = t;
    await page.focus("#matches > li:nth-child(1) button.loss");
    await page.evaluate(() => {
      window.__changes = 0;
      new MutationObserver((records) => {
        window.__changes += records.length;
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await clearCalls(page);
    for (const event of ["changed", "match", "changed"]) await page.evaluate((e) => window.__stub.emit(e), event);
    await waitForCalls(page, (cs) => cs.length === 3);
    await settle(page);
    assert.equal(await page.evaluate(() => window.__changes), 0);

    // A reply that differs (a new match on top, another status) still leaves the focused toggle in place.
    const next = structuredClone(linkedWithMatches);
    next.status = "Match recorded.";
    next.recent.unshift({ gameMatchId: "m-9", playedAt: "2026-03-06T11:00:00Z", result: null, deckName: "New" });
    await setReply(page, "status", { ok: next });
    await page.evaluate(() => window.__stub.emit("match"));
    await waitForCalls(page, (cs) => cs.length === 4);
    await settle(page);
    assert.equal(await page.evaluate(() => document.activeElement.closest("li").querySelector(".deck").textContent),
                 "Ashen <b>Tempo</b>");
    await clearCalls(page);
    await page.keyboard.press("Space");
    const c = await waitForCalls(page, (cs) => cs.length >= 2);
    assert.deepEqual(c[0], {
      command: "answer",
      args: { gameMatchId: "g-1", playedAt: "2026-03-05T07:04:09Z", result: "loss", opponent: null },
    });
    assert.equal((await readItems(page)).length, 5);
    await close(t);
  });

  test("steps through a closed opponent list send one answer once the choice is confirmed", async () => {
    const t = await open({ status: { ok: linkedWithMatches }, answer: { ok: null } });
    const { page } = t;
    const sel = "#matches > li:nth-child(2) select";
    const answers = async () => (await calls(page)).filter((c) => c.command === "answer").map((c) => c.args.opponent);
    const cases = [
      { name: "Enter", steps: ["ArrowDown", "ArrowDown", "ArrowUp", "ArrowDown"], confirm: () => page.keyboard.press("Enter"), sent: ["tide"] },
      { name: "focus leaving", steps: ["ArrowDown"], confirm: () => page.keyboard.press("Tab"), sent: ["ember"] },
      { name: "back where it was", steps: ["ArrowDown", "ArrowUp"], confirm: () => page.keyboard.press("Enter"), sent: [] },
    ];
    for (const { name, steps, confirm, sent } of cases) {
      await page.focus(sel);
      await clearCalls(page);
      for (const key of steps) await page.keyboard.press(key);
      await settle(page);
      assert.deepEqual(await answers(), [], `${name}: sent before it was confirmed`);
      await confirm();
      await settle(page);
      if (sent.length) await waitForCalls(page, (cs) => cs.some((x) => x.command === "status"));
      assert.deepEqual(await answers(), sent, name);
      // The stand-in's reply still has no opponent for this match, and the list shows that again: each case
      // starts from there.
      await page.evaluate(() => document.activeElement?.blur());
      await settle(page);
    }
    await close(t);
  });

  test("a long Legendary list costs a redraw nothing, and the page answers at once", async () => {
    const recent = Array.from({ length: 20 }, (_, i) => ({
      deckName: `Deck ${i}`,
      gameMatchId: `m-${i}`,
      opponentChampionKey: i % 2 ? `k${i * 7}` : null,
      playedAt: "2026-03-05T08:30:00Z",
      result: i % 3 ? "win" : null,
    }));
    const changes = {};
    for (const count of [0, 1000, 20000]) {
      const list = Array.from({ length: count }, (_, i) => ({ key: `k${i}`, name: `Legendary ${i}` }));
      const reply = { ...linkedWithMatches, pending: 0, recent, legendaries: list };
      const t = await open({ status: { ok: reply }, answer: { ok: null } });
      const { page } = t;
      await page.evaluate(() => {
        window.__changes = 0;
        new MutationObserver((records) => {
          for (const r of records) window.__changes += 1 + r.addedNodes.length + r.removedNodes.length;
        }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      // Redraws that each bring a change: another status text and one result corrected.
      for (let n = 0; n < 3; n++) {
        const next = structuredClone(reply);
        next.status = `Status ${n}`;
        next.recent[5].result = n % 2 ? "loss" : "win";
        await setReply(page, "status", { ok: next });
        await clearCalls(page);
        await page.evaluate(() => window.__stub.emit("changed"));
        await waitForCalls(page, (cs) => cs.length === 1);
        await settle(page);
      }
      changes[count] = await page.evaluate(() => window.__changes);

      // The last item's toggle is sent at once, and its list offers every Legendary once opened.
      await clearCalls(page);
      await page.click("#matches > li:nth-child(20) button.win");
      const c = await waitForCalls(page, (cs) => cs.length >= 2);
      assert.deepEqual(c[0].args, { gameMatchId: "m-19", playedAt: "2026-03-05T08:30:00Z", result: "win", opponent: null });
      const sel = "#matches > li:nth-child(20) select";
      await page.focus(sel);
      assert.equal(await page.$eval(sel, (s) => s.options.length), count + 1);
      if (count > 0) {
        assert.equal(await page.$eval(sel, (s) => s.selectedOptions[0].text), "Legendary 133");
        await clearCalls(page);
        await page.keyboard.press("End");
        await page.keyboard.press("Enter");
        const a = await waitForCalls(page, (cs) => cs.length >= 2);
        assert.equal(a[0].args.opponent, `k${count - 1}`);
      }
      await close(t);
    }
    assert.deepEqual([changes[1000], changes[20000]], [changes[0], changes[0]]);
  });

  test("the layout: the unlinked page fits the window, a long name keeps Unlink in view, the lists fit their row", async () => {
    const waiting = { ...firstStart, status: "Waiting for Solmere TCG. Start the game to pick up your deck." };
    const linked = { ...linkedWithMatches, name: "x".repeat(120) };
    const huge = { ...linkedWithMatches, name: "x".repeat(10000) };
    const words = { ...linkedWithMatches, name: "Tide Warden ".repeat(800).trim() };
    const cases = [
      { name: "unlinked, default size", reply: waiting, width: 380, height: 560 },
      { name: "linked, long name, default size", reply: linked, width: 380, height: 560 },
      { name: "linked, long name, minimum width", reply: linked, width: 340, height: 420 },
      { name: "linked, 10,000 characters in one word", reply: huge, width: 380, height: 560 },
      { name: "linked, 10,000 characters in words, minimum size", reply: words, width: 340, height: 420 },
    ];
    for (const { name, reply, width, height } of cases) {
      const t = await open({ status: { ok: reply } });
      const { page } = t;
      await page.setViewportSize({ width, height });
      const got = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const unlink = document.getElementById("unlink");
        const lists = [...document.querySelectorAll("#matches select")].map((s) => {
          const li = box(s.closest("li"));
          const b = box(s);
          const style = getComputedStyle(s);
          // The width the shown text takes in the list's font, against the room inside the list.
          const probe = document.createElement("span");
          probe.style.font = style.font;
          probe.style.whiteSpace = "pre";
          probe.style.position = "absolute";
          probe.textContent = s.selectedOptions[0].text;
          document.body.append(probe);
          const needed = probe.getBoundingClientRect().width;
          probe.remove();
          const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          // The contrast of the list's edge against the item it sits on (WCAG relative luminance).
          const luminance = (css) => {
            const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
              const c = Number(v) / 255;
              return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const edge = luminance(style.borderTopColor);
          const panel = luminance(getComputedStyle(s.closest("li")).backgroundColor);
          return {
            inRow: b.left >= li.left + 11 && b.right <= li.right - 11,
            fitsText: s.selectedOptions[0].value !== "" || needed <= room,
            contrast: (Math.max(edge, panel) + 0.05) / (Math.min(edge, panel) + 0.05),
            look: [style.appearance, style.backgroundColor, style.borderTopWidth, style.borderRadius, style.color],
          };
        });
        const account = document.querySelector("#account .row > span");
        const first = document.querySelector("#matches > li");
        return {
          scrolls: document.scrollingElement.scrollHeight > innerHeight,
          wide: document.scrollingElement.scrollWidth > innerWidth,
          unlinkInView:
            unlink.offsetParent === null || (box(unlink).right <= innerWidth - 16 && box(unlink).bottom <= innerHeight),
          accountLines:
            account.offsetParent === null ? 0 : box(account).height / parseFloat(getComputedStyle(account).lineHeight),
          firstMatchInView: first === null || box(first).top < innerHeight,
          title: document.getElementById("name").title,
          lists,
        };
      });
      await page.screenshot({ path: path.join(artifacts, `page-layout-${width}x${height}-${reply.linked ? "linked" : "unlinked"}.png`), fullPage: true });
      if (!reply.linked) assert.equal(got.scrolls, false, `${name}: the page scrolls`);
      assert.equal(got.wide, false, `${name}: the page is wider than the window`);
      assert.equal(got.unlinkInView, true, `${name}: Unlink out of view`);
      assert.ok(got.accountLines <= 2, `${name}: the account row takes ${got.accountLines} lines`);
      assert.equal(got.firstMatchInView, true, `${name}: the first match is below the window`);
      assert.equal(got.title, reply.name ?? "", `${name}: the name's title`);
      for (const l of got.lists) {
        assert.deepEqual(l.look, ["none", "rgb(11, 4, 32)", "1px", "8px", "rgb(230, 225, 242)"], name);
        assert.ok(l.contrast >= 3, `${name}: a list's edge stands at ${l.contrast.toFixed(2)}:1 against its item`);
        assert.equal(l.inRow, true, `${name}: a list leaves its row`);
        assert.equal(l.fitsText, true, `${name}: its first option is cut`);
      }
      await close(t);
    }
  });

  describe("against a fresh one", () => {
    let fresh;
    before(async () => {
      fresh = await openFresh();
    });
    after(async () => {
      await fresh?.context.close();
    });

    {
      const thousand = Array.from({ length: 1000 }, (_, i) => ({ key: `k${i}`, name: `Legendary ${i}` }));
      const twenty = Array.from({ length: 20 }, (_, i) => ({
        deckName: `Deck ${i}`,
        gameMatchId: `m-${i}`,
        opponentChampionKey: `k${i * 7}`,
        playedAt: "2026-03-05T08:30:00Z",
        result: "win",
      }));
      const twins = [
        { key: "ember", name: "Ember Queen" },
        { key: "tide", name: "Tide Warden" },
        { key: "ember", name: "Ember Pretender" },
      ];
      const cases = [
        {
          name: "picking the first option and leaving",
          reply: withTide,
          run: async (u) => {
            await u.focusList(0);
            await u.check("focus");
            await u.pick(0);
            await u.check("the first option");
            assert.equal(await shownIn(u.page, 0), FIRST, "the user holds the first option");
            await u.leave("click");
            await u.check("leave");
            for (let n = 0; n < 3; n++) await u.replyWith(u.reply);
            assert.equal(await shownIn(u.page, 0), "Tide Warden");
          },
        },
        {
          name: "a refused answer, picked from the open list and stepped with the keys",
          reply: withTide,
          run: async (u) => {
            await u.answers(false);
            await u.openList(0);
            await u.pick(1);
            await u.check("a refused pick");
            assert.equal(await shownIn(u.page, 0), "Tide Warden", "the focused list after the refusal");
            await u.step("ArrowUp");
            await u.leave("Tab");
            await u.check("a refused step, sent on leaving");
            for (let n = 0; n < 3; n++) await u.replyWith(u.reply);
            assert.equal(await shownIn(u.page, 0), "Tide Warden");
            assert.equal(await u.page.textContent("#link-error"), "");
            assert.equal(await u.page.textContent("#status"), withTide.status);
          },
        },
        {
          name: "tabbing through twenty lists of a thousand Legendaries",
          reply: { ...linkedWithMatches, pending: 0, recent: twenty, legendaries: thousand },
          run: async (u) => {
            await u.focusList(0);
            await u.check("focus");
            for (let n = 0; n < 19 * 3; n++) {
              await u.leave("Tab");
              if (n % 3 === 2) {
                await u.check("Tab to the next list");
                assert.ok((await optionCount(u.page)) <= 19 * 2 + 1001, "lists left keep their whole copy");
              }
            }
            await u.leave("click");
            await u.check("leave");
            assert.equal(await optionCount(u.page), 40);
          },
        },
        {
          name: "an identical reply after each user action",
          reply: withTide,
          run: async (u) => {
            const actions = [
              () => u.focusList(1),
              () => u.step("ArrowDown"),
              () => u.confirm(),
              () => u.openList(0),
              () => u.step("End"),
              () => u.pick(2),
              () => u.pick(0),
              () => u.leave("Shift+Tab"),
              () => u.toggle(1, "loss"),
              () => u.focusList(3),
              () => u.leave("click"),
            ];
            for (const act of actions) {
              await act();
              await u.check("an action");
              await u.replyWith(u.reply, "match");
              await u.replyWith(u.reply);
            }
          },
        },
        {
          name: "a 10,000-character account name",
          reply: { ...withTide, name: "x".repeat(10000) },
          run: async (u) => {
            await u.check("open");
            const row = await u.page.evaluate(() => {
              const box = (el) => el.getBoundingClientRect();
              const span = document.querySelector("#account .row > span");
              return {
                lines: box(span).height / parseFloat(getComputedStyle(span).lineHeight),
                unlink: box(document.getElementById("unlink")),
                firstMatch: box(document.querySelector("#matches > li")).top,
                title: document.getElementById("name").title,
              };
            });
            assert.ok(row.lines <= 2, `the row takes ${row.lines} lines`);
            assert.ok(row.unlink.bottom <= 560 && row.firstMatch < 560, "Unlink or the matches are out of view");
            assert.equal(row.title, "x".repeat(10000));
            // Unlink is there for the pointer, without scrolling.
            await setReply(u.page, "unlink", { ok: null });
            await u.page.mouse.click(row.unlink.x + row.unlink.width / 2, row.unlink.y + row.unlink.height / 2);
            await waitForCalls(u.page, (cs) => cs.some((c) => c.command === "unlink"));
            await u.entered();
            await u.check("Unlink");
          },
        },
        {
          name: "two Legendaries with one key",
          reply: { ...withTide, legendaries: twins, recent: [{ ...tideMatch, opponentChampionKey: "ember" }] },
          run: async (u) => {
            assert.equal(await shownIn(u.page, 0), "Ember Queen", "closed");
            await u.focusList(0);
            await u.check("focus");
            assert.equal(await shownIn(u.page, 0), "Ember Queen", "focused");
            await u.step("End");
            await u.check("a step to the other one");
            await u.leave("click");
            await u.check("leave");
            assert.equal(await shownIn(u.page, 0), "Ember Queen", "left");
          },
        },
      ];
      // Paths that once left the page showing what is not stored, or broke it.
      for (const c of cases) {
        test(c.name, async () => {
          const u = await User.start(c.reply, fresh.page);
          await c.run(u);
          await u.done();
        });
      }
    }

    // A long seeded run of replies and user actions. TRACKER_PAGE_SEED and TRACKER_PAGE_STEPS choose another run.
    test("a seeded random run of replies and user actions", async () => {
      const seed = Number(process.env.TRACKER_PAGE_SEED || 22);
      const total = Number(process.env.TRACKER_PAGE_STEPS || 600);
      const rnd = mulberry32(seed);
      const pick = (list) => list[Math.floor(rnd() * list.length)];
      const chance = (p) => rnd() < p;

      const keys = ["ember", "tide", "ash", "void", "gale"];
      const legendaryNames = ["Ember <i>Queen</i>", "Tide Warden", "Ash", "Void Caller", "Gale of the North Reaches"];
      const legendaries = () =>
        Array.from({ length: Math.floor(rnd() * 6) }, () => {
          const k = Math.floor(rnd() * keys.length);
          return { key: keys[k], name: chance(0.2) ? pick(legendaryNames) : legendaryNames[k] };
        });
      const fields = {
        result: () => pick(["win", "loss", null, "", "draw"]),
        opponentChampionKey: () => pick([...keys, "gone", null, ""]),
        deckName: () => pick(["Ember Rush", "Ashen <b>Tempo</b>", null, "", "A deck with a name far too long for one line"]),
        playedAt: () => pick(["2026-03-01T10:15:00Z", "2026-03-05T07:04:09Z", "2026-03-06T11:59:00Z", null, "yesterday-ish"]),
      };
      let nextId = 0;
      const newMatch = () => {
        const m = { cardKeys: [], gameMatchId: `g-${nextId++}` };
        for (const [k, f] of Object.entries(fields)) m[k] = f();
        return m;
      };

      // The next reply: the same one now and then, else one to three changes of what the system stores. What the
      // user holds stays in the document (an element taken from under the user's hand takes the focus with it): the
      // match of a focused control, and the section of a focused account or link control. The Legendaries change
      // only while no list holds the focus.
      const nextReply = (reply, focus) => {
        const focusedId = focus?.id ?? null;
        const inSection = typeof focus?.section === "string";
        const r = structuredClone(reply);
        if (chance(0.25)) return r;
        for (let n = 1 + Math.floor(rnd() * 3); n > 0; n--) {
          const kind = pick(["field", "field", "field", "add", "drop", "move", "status", "pending", "account", "legendaries"]);
          const i = Math.floor(rnd() * r.recent.length);
          if (kind === "field" && r.recent.length) {
            const [k, f] = pick(Object.entries(fields));
            r.recent[i][k] = f();
          } else if (kind === "add") {
            r.recent.unshift(newMatch());
            if (r.recent.length > 20) r.recent.splice(r.recent.findLastIndex((m) => m.gameMatchId !== focusedId), 1);
          } else if (kind === "drop" && r.recent.length && r.recent[i].gameMatchId !== focusedId) {
            r.recent.splice(i, 1);
          } else if (kind === "move" && r.recent.length) {
            const [m] = r.recent.splice(i, 1);
            r.recent.splice(Math.floor(rnd() * (r.recent.length + 1)), 0, m);
          } else if (kind === "status") {
            r.status = pick(["", "Match recorded.", "Loss logged. Pick the opponent's Legendary below if you like."]);
          } else if (kind === "pending") {
            r.pending = Math.floor(rnd() * 4);
          } else if (kind === "account" && !inSection) {
            r.linked = chance(0.8);
            r.name = pick(["Ann", null, "<b>&amp;", "x".repeat(300)]);
          } else if (kind === "legendaries" && focus?.kind !== "list") {
            r.legendaries = legendaries();
          }
        }
        return r;
      };

      const start = {
        ...linkedWithMatches,
        pending: 0,
        legendaries: [...legends, { key: "ash", name: "Ash" }, { key: "tide", name: "Tide Pretender" }],
        recent: Array.from({ length: 6 }, newMatch),
      };
      const u = await User.start(start, fresh.page);
      const tally = {};
      const trail = [];
      try {
        while (u.steps < total) {
          const list = u.list();
          const n = u.reply.recent.length;
          const actions = [
            ["reply", 6, () => u.replyWith(nextReply(u.reply, u.focus), pick(["changed", "match"]))],
            ["focus", n ? 2 : 0, () => u.focusList(Math.floor(rnd() * n))],
            ["open", n ? 2 : 0, () => u.openList(Math.floor(rnd() * n))],
            ["step", list ? 3 : 0, () => u.step(pick(["ArrowDown", "ArrowUp", "Home", "End"]))],
            ["pick", list && u.options().length > 1 ? 2 : 0, () => u.pick(1 + Math.floor(rnd() * (u.options().length - 1)))],
            ["pick the first option", list ? 1 : 0, () => u.pick(0)],
            // Return on a list the keys have not moved opens the browser's own pop-up, which is left to the pointer.
            ["confirm", list?.stepped ? 3 : 0, () => u.confirm()],
            ["leave", u.focus ? 2 : 0, () => u.leave(pick(["Tab", "Shift+Tab", "click"]))],
            ["toggle", n ? 1 : 0, () => u.toggle(Math.floor(rnd() * n), pick(["win", "loss"]))],
            ["answers taken", 0.5, () => u.answers(true)],
            ["answers refused", 0.5, () => u.answers(false)],
          ].filter(([, weight]) => weight > 0);
          let at = rnd() * actions.reduce((sum, [, w]) => sum + w, 0);
          const [name, , act] = actions.find(([, w]) => (at -= w) < 0) ?? actions[0];
          tally[name] = (tally[name] || 0) + 1;
          trail.push(`${u.steps + 1}: ${name} (focus ${JSON.stringify(u.focus)})`);
          await act();
          if (name !== "reply") await u.check(name);
        }
      } catch (e) {
        e.message = `seed ${seed}: ${e.message}\nthe last actions:\n${trail.slice(-8).join("\n")}`;
        throw e;
      }
      console.log(`# seed ${seed}: ${u.steps} steps, every one the same as a fresh page: ${JSON.stringify(tally)}`);
      await u.done();
    });
  });
});
