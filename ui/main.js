"use strict";

// The shell injects this object: invoke(command, args) returns a promise of the reply, listen(event, handler)
// calls the handler on every event.
const tracker = window.__TRACKER__;

// The Legendaries of the last status reply that was drawn.
let legendaries = [];

// Set while an item waits for its opponent list to lose focus before it is drawn anew.
let listDeferred = false;

const $ = (id) => document.getElementById(id);
const blank = (v) => v === undefined || v === null || v === "";
const ignore = () => {};

function invoke(command, args) {
  return tracker.invoke(command, args);
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function when(playedAt) {
  // A missing or null time would otherwise parse as the epoch.
  if (typeof playedAt !== "string") return "";
  const d = new Date(playedAt);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

function send(m, result, opponent) {
  invoke("answer", {
    gameMatchId: m.gameMatchId ?? null,
    playedAt: m.playedAt ?? null,
    result: result,
    opponent: opponent,
  }).then(render, ignore);
}

function matchItem(m) {
  const li = document.createElement("li");
  if (blank(m.result) || blank(m.opponentChampionKey)) li.className = "ask";

  const top = document.createElement("div");
  top.className = "top";
  const deck = document.createElement("span");
  deck.className = "deck";
  deck.textContent = blank(m.deckName) ? "Unknown deck" : m.deckName;
  const time = document.createElement("span");
  time.className = "muted";
  time.textContent = when(m.playedAt);
  top.append(deck, time);

  const controls = document.createElement("div");
  controls.className = "controls";
  for (const [word, label] of [["win", "Win"], ["loss", "Loss"]]) {
    const on = m.result === word;
    const b = document.createElement("button");
    b.type = "button";
    b.className = on ? `pick ${word} on` : `pick ${word}`;
    b.textContent = label;
    b.setAttribute("aria-pressed", on ? "true" : "false");
    b.addEventListener("click", () => send(m, word, null));
    controls.append(b);
  }

  const select = document.createElement("select");
  select.setAttribute("aria-label", "Opponent's Legendary");
  const first = document.createElement("option");
  first.value = "";
  first.text = "Opponent's Legendary\u2026";
  select.append(first);
  for (const l of legendaries) {
    const o = document.createElement("option");
    o.value = l.key;
    o.text = l.name;
    if (l.key === m.opponentChampionKey) o.selected = true;
    select.append(o);
  }
  select.addEventListener("change", () => {
    if (select.value !== "") send(m, null, select.value);
  });
  controls.append(select);

  li.append(top, controls);
  return li;
}

// The match id each drawn item stands for.
const itemIds = new WeakMap();

// A rebuild would close an opponent list under the user's hand: the item whose list has focus stays as it is
// while the others are drawn anew around it, and it is drawn anew once the list loses focus.
function focusedItem() {
  const el = document.activeElement;
  if (!el || el.tagName !== "SELECT") return null;
  const li = el.closest("li");
  return li && li.parentElement === $("matches") ? li : null;
}

function drawMatches(recent) {
  const list = $("matches");
  // An entry that is not an object (a hand-edited tracker.json) is drawn as a match without details.
  const records = recent.map((m) => (m !== null && typeof m === "object" ? m : {}));
  const items = records.map((m) => {
    const li = matchItem(m);
    itemIds.set(li, m.gameMatchId);
    return li;
  });
  const kept = focusedItem();
  const at = kept ? records.findIndex((m) => m.gameMatchId === itemIds.get(kept)) : -1;
  if (at < 0) {
    list.replaceChildren(...items);
  } else {
    for (const child of [...list.children]) if (child !== kept) child.remove();
    kept.before(...items.slice(0, at));
    kept.after(...items.slice(at + 1));
    if (!listDeferred) {
      listDeferred = true;
      document.activeElement.addEventListener(
        "blur",
        () => {
          listDeferred = false;
          render();
        },
        { once: true },
      );
    }
  }
  $("empty").hidden = recent.length > 0;
}

async function render() {
  let s;
  try {
    s = await invoke("status");
  } catch (e) {
    return;
  }
  legendaries = Array.isArray(s.legendaries) ? s.legendaries : [];
  $("status").textContent = blank(s.status) ? "Starting\u2026" : s.status;
  $("link").hidden = s.linked === true;
  $("account").hidden = s.linked !== true;
  $("name").textContent = s.name ?? "";
  $("site-link").href = `${s.site}/tracker`;
  $("version").textContent = `v${s.version}`;
  const pending = $("pending");
  pending.hidden = s.pending === 0;
  pending.textContent = `${s.pending} waiting to upload.`;
  drawMatches(Array.isArray(s.recent) ? s.recent : []);
}

$("link-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const error = $("link-error");
  const code = $("code");
  error.textContent = "";
  try {
    await invoke("link", { code: code.value });
    code.value = "";
  } catch (e) {
    error.textContent = errorText(e);
  }
  render();
});

$("unlink").addEventListener("click", () => {
  invoke("unlink").then(render, ignore);
});
$("log-win").addEventListener("click", () => {
  invoke("log", { result: "win" }).then(render, ignore);
});
$("log-loss").addEventListener("click", () => {
  invoke("log", { result: "loss" }).then(render, ignore);
});

tracker.listen("changed", () => render());
tracker.listen("match", () => render());

render();

const poll = setInterval(() => {
  if (legendaries.length > 0) {
    clearInterval(poll);
    return;
  }
  render();
}, 5000);
