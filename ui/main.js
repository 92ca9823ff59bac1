"use strict";

// The shell injects this object: invoke(command, args) returns a promise of the reply, listen(event, handler)
// calls the handler on every event.
const tracker = window.__TRACKER__;

// The Legendaries of the last status reply that was drawn.
let legendaries = [];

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

// Writes only what differs: an unchanged page costs no layout, and nothing under the user's hand is replaced.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}
function setClass(el, name) {
  // An item that loses its class has none, as one drawn without it.
  if (name === "") el.removeAttribute("class");
  else if (el.className !== name) el.className = name;
}
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// Sends one answer for the item's match. An opponent on its way is what the item's list shows until the answer
// ends; then the list shows what is stored, whether the answer was taken or not.
function send(item, result, opponent) {
  const m = item.record;
  const mine = opponent === null ? null : { key: opponent };
  if (mine) item.pending = mine;
  const ended = () => {
    if (mine && item.pending === mine) {
      item.pending = null;
      showStored(item, opponent);
    }
  };
  invoke("answer", {
    gameMatchId: m.gameMatchId ?? null,
    playedAt: m.playedAt ?? null,
    result: result,
    opponent: opponent,
  }).then(
    () => render().finally(ended),
    ended,
  );
}

// The options of the current Legendaries, built once per change of the list. A closed list holds only its
// first option and the chosen one (all it shows); the whole list is cloned in when the list gets focus or the
// pointer, so a redraw costs the same with no Legendaries or thousands of them.
let options = { key: "[]", fragment: document.createDocumentFragment(), names: new Map() };

function useLegendaries(list, key) {
  if (key === options.key) return;
  const fragment = document.createDocumentFragment();
  const names = new Map();
  for (const l of list) {
    const o = document.createElement("option");
    o.value = l.key;
    o.text = l.name;
    fragment.append(o);
    // Of two entries with one key, a list shows the first as chosen, closed or open.
    if (!names.has(o.value)) names.set(o.value, o.text);
  }
  options = { key, fragment, names };
}

function firstOption() {
  const o = document.createElement("option");
  o.value = "";
  o.text = "Opponent's Legendary\u2026";
  return o;
}

// The parts of each drawn item, and the record its handlers act on (brought up to date by every redraw).
const drawnItems = new WeakMap();

// Keys that move the choice of a closed list one step (type-ahead included); the choice is sent once confirmed.
const stepKeys = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);
const isStep = (e) =>
  stepKeys.has(e.key) || (e.key.length === 1 && e.key !== " " && !e.altKey && !e.ctrlKey && !e.metaKey);

function fillList(item) {
  if (item.full && item.listKey === options.key) return;
  const select = item.select;
  const value = select.value;
  select.replaceChildren(firstOption(), options.fragment.cloneNode(true));
  select.value = value;
  if (select.value !== value) select.selectedIndex = 0;
  item.full = true;
  item.listKey = options.key;
}

// The item's opponent: the one on its way to the system, else the stored one.
const opponentOf = (item) => (item.pending ? item.pending.key : item.record.opponentChampionKey);

// The opponent the item's list offers as chosen, when the Legendaries know it.
function chosenKey(item) {
  const key = opponentOf(item);
  return typeof key === "string" && options.names.has(key) ? key : "";
}

// Sends the list's choice when the user changed it (from what the list showed when it was drawn or last sent), it
// is not the first option, and it is not already the stored or the sent one.
function confirmChoice(item) {
  const value = item.select.value;
  item.stepped = false;
  if (value === "" || value === item.committed || value === opponentOf(item)) return false;
  item.committed = value;
  send(item, null, value);
  return true;
}

// After an answer about the opponent: a list that still shows what was sent goes back to what is stored (the
// same choice, once the answer was taken); a closed one is drawn afresh.
function showStored(item, sent) {
  if (document.activeElement !== item.select) {
    drawList(item);
    return;
  }
  const select = item.select;
  if (select.value !== sent) return;
  const stored = chosenKey(item);
  select.value = stored;
  if (select.value !== stored) select.selectedIndex = 0;
  item.committed = select.value;
}

function newItem() {
  const li = document.createElement("li");
  const top = document.createElement("div");
  top.className = "top";
  const deck = document.createElement("span");
  deck.className = "deck";
  const time = document.createElement("span");
  time.className = "muted";
  top.append(deck, time);

  const controls = document.createElement("div");
  controls.className = "controls";
  const item = { li, deck, time, buttons: [], select: null, record: {} };
  for (const [word, label] of [["win", "Win"], ["loss", "Loss"]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = `pick ${word}`;
    b.textContent = label;
    b.addEventListener("click", () => send(item, word, null));
    item.buttons.push([word, b]);
    controls.append(b);
  }

  const select = document.createElement("select");
  select.append(firstOption());
  item.select = select;
  Object.assign(item, {
    full: false,
    listKey: null,
    shown: null,
    shownName: null,
    committed: "",
    pending: null,
    stepped: false,
  });
  select.addEventListener("focus", () => fillList(item));
  select.addEventListener("mousedown", () => {
    item.stepped = false;
    fillList(item);
  });
  select.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      // Confirming a choice made with the keys (sent or not); the key then does nothing else, such as opening
      // the list.
      if (item.stepped) {
        confirmChoice(item);
        e.preventDefault();
      }
      return;
    }
    item.stepped = isStep(e);
  });
  select.addEventListener("change", () => {
    // A choice from the open list is sent at once; a step of the closed list waits to be confirmed.
    if (!item.stepped) confirmChoice(item);
  });
  select.addEventListener("blur", () => {
    confirmChoice(item);
    // A list the user has left shows what is stored (or on its way), with its two options again. When the whole
    // page loses the focus (another window, or the web view's own pop-up of this list) the list keeps it, and
    // stays as it is.
    if (document.activeElement !== item.select) drawList(item);
  });
  controls.append(select);

  li.append(top, controls);
  drawnItems.set(li, item);
  return item;
}

// The list of a closed select: the first option and the chosen one, as the whole list would show it.
function drawList(item) {
  const chosen = chosenKey(item);
  const name = chosen === "" ? null : options.names.get(chosen);
  item.committed = chosen;
  item.stepped = false;
  if (!item.full && item.shown === chosen && item.shownName === name) return;
  const select = item.select;
  if (chosen === "") {
    select.replaceChildren(firstOption());
  } else {
    const o = document.createElement("option");
    o.value = chosen;
    o.text = name;
    select.replaceChildren(firstOption(), o);
  }
  select.value = chosen;
  Object.assign(item, { full: false, listKey: null, shown: chosen, shownName: name });
}

function drawItem(item, m) {
  item.record = m;
  setClass(item.li, blank(m.result) || blank(m.opponentChampionKey) ? "ask" : "");
  const deck = blank(m.deckName) ? "Unknown deck" : m.deckName;
  const time = when(m.playedAt);
  setText(item.deck, deck);
  setText(item.time, time);
  // Twenty matches each have a Win, a Loss and a list: their names say which match they belong to.
  const label = time === "" ? deck : `${deck}, ${time}`;
  for (const [word, b] of item.buttons) {
    const on = m.result === word;
    setClass(b, on ? `pick ${word} on` : `pick ${word}`);
    setAttr(b, "aria-pressed", on ? "true" : "false");
    setAttr(b, "aria-label", `${b.textContent}, ${label}`);
  }
  setAttr(item.select, "aria-label", `Opponent's Legendary, ${label}`);
  // A list with focus may be open or half-way through a choice: it stays as it is, and is drawn from the
  // record once it loses focus.
  if (document.activeElement !== item.select) drawList(item);
}

const idOf = (m) => (typeof m.gameMatchId === "string" ? `s${m.gameMatchId}` : "-");

// Items are drawn in place, matched by match id, so that the one holding the keyboard focus stays in the document
// and keeps it.
function drawMatches(recent) {
  const list = $("matches");
  // An entry that is not an object (a hand-edited tracker.json) is drawn as a match without details.
  const records = recent.map((m) => (m !== null && typeof m === "object" ? m : {}));
  const byId = new Map();
  for (const li of list.children) {
    const item = drawnItems.get(li);
    const id = idOf(item.record);
    if (!byId.has(id)) byId.set(id, []);
    byId.get(id).push(item);
  }
  const lis = records.map((m) => {
    const item = byId.get(idOf(m))?.shift() ?? newItem();
    drawItem(item, m);
    return item.li;
  });

  const focused = document.activeElement;
  const anchor = focused && list.contains(focused) ? focused.closest("#matches > li") : null;
  const at = anchor ? lis.indexOf(anchor) : -1;
  const current = [...list.children];
  if (current.length === lis.length && current.every((li, i) => li === lis[i])) {
    // already in order
  } else if (at < 0) {
    list.replaceChildren(...lis);
  } else {
    // The focused item is never moved (a move would take the focus away): the others are placed around it.
    for (const li of current) if (li !== anchor && !lis.includes(li)) li.remove();
    anchor.before(...lis.slice(0, at));
    anchor.after(...lis.slice(at + 1));
  }
  setHidden($("empty"), recent.length > 0);
}

// The identity of the reply the document shows. A focused list it did not touch is drawn from it once it loses
// focus, so an identical reply has nothing left to draw.
let drawn = null;

async function render() {
  let s;
  try {
    s = await invoke("status");
  } catch (e) {
    return;
  }
  const list = Array.isArray(s.legendaries) ? s.legendaries : [];
  const listKey = JSON.stringify(list);
  const key = `${listKey}\n${JSON.stringify({ ...s, legendaries: null })}`;
  legendaries = list;
  // The same reply as the one on screen: nothing to draw, and the focus stays where it is.
  if (key === drawn) return;
  useLegendaries(list, listKey);
  setText($("status"), blank(s.status) ? "Starting\u2026" : s.status);
  setHidden($("link"), s.linked === true);
  setHidden($("account"), s.linked !== true);
  const name = $("name");
  setText(name, s.name ?? "");
  // The row shows at most two lines of a long name; the whole of it is the element's title.
  if (blank(s.name)) name.removeAttribute("title");
  else setAttr(name, "title", s.name);
  setAttr($("site-link"), "href", `${s.site}/tracker`);
  setText($("version"), `v${s.version}`);
  const pending = $("pending");
  setHidden(pending, s.pending === 0);
  setText(pending, `${s.pending} waiting to upload.`);
  drawMatches(Array.isArray(s.recent) ? s.recent : []);
  drawn = key;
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

// A hidden page (the window is in the tray) fetches nothing: an event or a poll tick only notes that it is
// behind, and it draws once when it is shown again.
let behind = false;
function refresh() {
  if (document.visibilityState === "hidden") {
    behind = true;
    return;
  }
  render();
}
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden" || !behind) return;
  behind = false;
  render();
});

tracker.listen("changed", refresh);
tracker.listen("match", refresh);

render();

const poll = setInterval(() => {
  if (legendaries.length > 0) {
    clearInterval(poll);
    return;
  }
  refresh();
}, 5000);
