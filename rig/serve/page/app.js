// The live panel: polls /api/state and changes in the page only what changed
// (so a selection survives the updates). It shows the panel's windows (for
// modules alone, one with the gauges side by side; for a configuration, each
// of its windows on its background), every gauge's latest picture at its
// place with its click regions, the pointer's window and gauge pixel, what
// the configuration's checks found, and below, for each gauge, its variables (editable)
// with what the gauge does with them; a log; plays scripts and saves the
// session as one. A request the rig refuses keeps its reason on screen until
// the next thing the user does.
"use strict";

const POLL_MS = 100;
const views = new Map();  // gauge id -> elements of its place in a window and of its card
const gauges = new Map(); // gauge id -> its whole state: a poll sends only what changed since `version`
let version = null;       // the state's version, as the last answer gave it
let lastLog = 0;          // the newest log entry shown
const layouts = [];       // each window: {index, name, width, height, gauges: [{id, x, y, width, height}], box, title}
let layoutText = "";

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v; else if (k === "text") e.textContent = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// Writes only a text that changed: rewriting the same text would drop a selection in it.
function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

async function post(path, body) {
  const res = await fetch(path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  let reply = {};
  try { reply = await res.json(); } catch (_) { /* not JSON: keep the status */ }
  return { ok: res.ok, status: res.status, reply };
}

function scale() { return Number(document.getElementById("scale").value); }

// The reason the rig gave for refusing what the user asked, kept until the user does something else.
function refuse(text) { setText(document.getElementById("refusal"), text); }
function nextAction() { refuse(""); }

function sizeWindows() {
  for (const w of layouts) {
    w.box.style.width = w.width * scale() + "px";
    w.box.style.aspectRatio = `${w.width} / ${w.height}`;
  }
}

// The windows' layout from the rig: each gauge's place in its window, in
// window pixels, as a share of the window; later places lie over earlier ones.
function placeGauges(windows) {
  const text = JSON.stringify(windows);
  if (text === layoutText) return;
  layoutText = text;
  const all = document.getElementById("windows");
  windows.forEach((win, i) => {
    let w = layouts[i];
    if (!w) {
      const box = el("div", { class: "window", "data-window": i });
      if (win.background)
        box.append(el("img", { class: "background", src: `/api/window/${i}/background.png`, alt: "", draggable: "false" }));
      box.addEventListener("click", (ev) => clickWindow(ev, layouts[i]));
      box.addEventListener("mousemove", (ev) => showPointer(ev, layouts[i]));
      box.addEventListener("mouseleave", () => {
        setText(document.getElementById("pointer"), "");
        setText(document.getElementById("region-readout"), "");
      });
      const title = el("h2", {});
      all.append(el("section", { class: "window-box" }, title, box));
      w = layouts[i] = { index: i, box, title };
    }
    Object.assign(w, { name: win.name, width: win.width, height: win.height, gauges: win.gauges });
    setText(w.title, win.title);
    for (const p of win.gauges) {
      const view = views.get(p.id);
      if (!view) continue;
      w.box.append(view.placed);  // in drawing order
      Object.assign(view.placed.style, {
        left: (100 * p.x / win.width) + "%", top: (100 * p.y / win.height) + "%",
        width: (100 * p.width / win.width) + "%", height: (100 * p.height / win.height) + "%",
      });
    }
  });
  sizeWindows();
}

// The window pixel under the pointer, and the topmost gauge whose place holds it with its own pixel there
// (painted column i shows picture column floor(i * picture width / painted width), rows likewise).
function pointAt(ev, w) {
  const box = w.box.getBoundingClientRect();
  const x = Math.floor((ev.clientX - box.left) * w.width / box.width);
  const y = Math.floor((ev.clientY - box.top) * w.height / box.height);
  for (const p of w.gauges.slice().reverse()) {
    const view = views.get(p.id);
    if (x < p.x || y < p.y || x >= p.x + p.width || y >= p.y + p.height || !view || !view.width) continue;
    return { x, y, view, gx: Math.floor((x - p.x) * view.width / p.width), gy: Math.floor((y - p.y) * view.height / p.height) };
  }
  return { x, y };
}

// A 32-bit word as the rig writes it: 0x and eight upper-case hex digits.
function hex8(n) { return "0x" + (n >>> 0).toString(16).toUpperCase().padStart(8, "0"); }

// A region as the inspect room's JSON gives it (number counted from 1, words as numbers).
function regionText(r) {
  const trigger = r.event_id ? `the host sends event ${r.event_id}` : `action ${hex8(r.action)}`;
  return `record ${r.number}${r.name ? " · " + r.name : ""} · box (${r.x}, ${r.y}) ${r.width} × ${r.height}` +
    ` · mouse mask ${hex8(r.mouse_mask)} (${r.mouse_mask_names}) · cursor ${r.cursor} · ${trigger}${r.does ? ": " + r.does : ""}`;
}

async function loadRegions(view, g) {
  view.regionsAsked = true;
  const res = await fetch(`/api/gauge/${g.id}/about`, { cache: "no-store" });
  if (!res.ok) { view.regionsAsked = false; return; }
  const about = await res.json();
  view.regions.replaceChildren();
  for (const r of about.regions) {
    const b = el("button", {
      type: "button", class: "region", "data-record": r.number, "aria-label": regionText(r),
    });
    b.style.left = (100 * r.x / g.width) + "%";
    b.style.top = (100 * r.y / g.height) + "%";
    b.style.width = (100 * r.width / g.width) + "%";
    b.style.height = (100 * r.height / g.height) + "%";
    b.region = r;
    const text = `${g.file}: ${regionText(r)}`;
    const readout = document.getElementById("region-readout");
    const show = () => setText(readout, text);
    const hide = () => { if (readout.textContent === text) setText(readout, ""); };
    b.addEventListener("mouseenter", show);
    b.addEventListener("focus", show);
    b.addEventListener("mouseleave", hide);
    b.addEventListener("blur", hide);
    view.regions.append(b);
  }
  setText(view.what, about.what ? about.what : "");
}

function card(g) {
  // Its place in the window: the picture with its click regions over it.
  const img = el("img", { alt: g.name + " as the pilot sees it", "data-gauge": g.id, draggable: "false" });
  const regions = el("div", { class: "regions" });
  const placed = el("div", { class: "placed", "data-gauge": g.id }, img, regions);
  // Its card below: what it reads, shows and did.
  const message = el("div", { class: "message", role: "status" });
  const variables = el("tbody");
  const shown = el("ul", { class: "shown" });
  const texts = el("ul", { class: "texts" });
  const elements = el("ul", { class: "mono" });
  const calls = el("ul", { class: "calls" });
  const fault = el("div", { class: "fault" });
  const what = el("span", { class: "what" });
  const reload = el("button", { type: "button", hidden: "" }, "Reload the module");
  const root = el("section", { class: "gauge", id: "gauge-" + g.id },
    el("h2", {}, `${g.name} — ${g.file} `, what),
    fault, reload, message,
    el("table", {}, el("thead", {}, el("tr", {}, el("th", { text: "token" }), el("th", { text: "value" }),
      el("th", { text: "what the gauge does with it" }))), variables),
    el("h3", { class: "shown-title", text: "What it shows" }), shown,
    el("h3", { class: "texts-title", text: "Texts" }), texts,
    el("details", {}, el("summary", { text: "Elements" }), elements),
    el("details", {}, el("summary", { text: "Service calls of the latest frames" }), calls));
  const view = {
    root, img, placed, regions, message, variables, shown, texts, elements, calls, fault, reload, what,
    inputs: new Map(), items: new Map(), picture: -1, regionsAsked: false, id: g.id, file: g.file,
  };
  reload.addEventListener("click", async () => {
    nextAction();
    const r = await post(`/api/gauge/${g.id}/reload`, {});
    say(view, r.ok ? "reloaded" : r.reply.error, !r.ok);
  });
  document.getElementById("gauges").append(root);
  views.set(g.id, view);
  layoutText = "";  // place it
  return view;
}

function say(view, text, refused) {
  const message = view ? view.message : document.getElementById("window-message");
  setText(message, text || "");
  message.classList.toggle("refused", !!refused);
}

// A click on the window: the rig gives it to the topmost gauge whose region
// takes it. Enter or Space on a region: a click at a point of that gauge the
// host gives to the region, with an event bit it answers.
async function clickWindow(ev, w) {
  nextAction();
  const b = ev.target.closest(".region");
  let r;
  if (b && ev.detail === 0) {
    const view = views.get(Number(b.closest(".placed").dataset.gauge));
    if (!b.region.point) { say(null, `${view.file}: record ${b.region.number} is covered by earlier regions`, true); return; }
    const [x, y] = b.region.point;
    r = await post(`/api/gauge/${view.id}/click`, { x, y, event: b.region.key_event });
    if (r.ok) r.reply.text = `${view.file}: ${r.reply.text}`;
  } else {
    const at = pointAt(ev, w);
    r = await post("/api/window/click",
      { window: w.index, x: at.x, y: at.y, event: Number(document.getElementById("event").value) });
  }
  say(null, r.ok ? r.reply.text : r.reply.error || `refused (${r.status})`, !r.ok || r.reply.fault);
}

// The pointer's window pixel and the gauge pixel under it: what a click line of a script names.
function showPointer(ev, w) {
  const at = pointAt(ev, w);
  setText(document.getElementById("pointer"), `${w.name} (${at.x}, ${at.y})` +
    (at.view ? ` · ${at.view.file} (${at.gx}, ${at.gy})` : " · no gauge"));
}

function variableRow(view, gid, v) {
  const input = el("input", { "data-token": v.token, "aria-label": "token " + v.token, spellcheck: "false" });
  input.title = v.packed ? "the frequency's digits (123.45) or the packed word (0x2345)" : "a number";
  input.addEventListener("keydown", async (ev) => {
    if (ev.key !== "Enter") return;
    nextAction();
    const r = await post(`/api/gauge/${gid}/variable`, { token: v.token, value: input.value });
    input.classList.toggle("refused", !r.ok);
    say(view, r.ok ? `token ${v.token} = ${r.reply.value}` : r.reply.error || `refused (${r.status})`, !r.ok);
    if (r.ok) input.blur();
  });
  input.addEventListener("blur", () => input.classList.remove("refused"));
  const extra = el("td", { class: "mono" });
  const unit = el("span", { class: "unit", text: v.unit ? " " + v.unit : "" });
  view.variables.append(el("tr", {}, el("td", { text: v.token }), el("td", { class: "value" }, input, unit, " ", extra),
    el("td", { class: "does" }, v.does || "", el("div", { class: "reader", text: "read by " + v.read_by }))));
  view.inputs.set(v.token, { input, extra });
}

// Keeps a list's items in step with `entries` ([key, text]), touching only what changed.
function syncList(view, list, name, entries, make = (text) => el("li", { text })) {
  let items = view.items.get(name);
  if (!items) view.items.set(name, items = new Map());
  const keys = new Set(entries.map(([k]) => k));
  for (const [k, li] of items) if (!keys.has(k)) { li.remove(); items.delete(k); }
  let before = list.firstChild;
  for (const [k, text] of entries) {
    let li = items.get(k);
    if (!li) { li = make(text); items.set(k, li); list.insertBefore(li, before); }
    else { setText(li, text); if (li !== before) list.insertBefore(li, before); }
    before = li.nextSibling;
  }
}

function showGauge(g) {
  const view = views.get(g.id) || card(g);
  if (g.picture !== view.picture && g.width) {
    view.picture = g.picture;
    view.width = g.width;
    view.height = g.height;
    view.img.src = `/api/gauge/${g.id}/picture.png?v=${g.picture}`;
    if (!view.regionsAsked) loadRegions(view, g);
  }
  if (!g.width) view.width = 0;
  view.img.hidden = !g.width;  // a gauge that faulted before its first picture has none
  view.root.classList.toggle("faulted", !!g.fault);
  view.placed.classList.toggle("faulted", !!g.fault);
  setText(view.fault, g.fault ? "fault: " + g.fault : "");
  view.reload.hidden = !g.fault;
  for (const v of g.variables) {
    if (!view.inputs.has(v.token)) variableRow(view, g.id, v);
    const { input, extra } = view.inputs.get(v.token);
    // Leave a field alone while it is being edited.
    const value = v.packed && v.digits ? v.digits : v.value;
    if (document.activeElement !== input && input.value !== value) input.value = value;
    setText(extra, v.packed ? v.value : "");
  }
  syncList(view, view.shown, "shown", (g.shown || []).map((q) => [q.label, `${q.label}: ${q.text}`]));
  view.root.querySelector(".shown-title").hidden = !(g.shown || []).length;
  const strings = g.elements.filter((e) => e.kind === "string");
  syncList(view, view.texts, "texts", strings.map((e) => [e.index, `#${e.index} ${e.state}`]));
  view.root.querySelector(".texts-title").hidden = strings.length === 0;
  syncList(view, view.elements, "elements", g.elements.map((e) => [e.index, `#${e.index} ${e.kind} (${e.x}, ${e.y}) ${e.state}`]));
  syncList(view, view.calls, "calls", g.frames.slice().reverse().map((f) => [f.frame, `frame ${f.frame}: ${f.calls.join(", ")}`]));
}

// New log entries go on top; the page keeps as many as the rig does.
function showLog(entries) {
  const log = document.getElementById("log");
  const fresh = entries.filter((e) => e.seq > lastLog).reverse();
  for (const e of fresh) {
    log.prepend(el("li", { class: e.error ? "error" : "", text: `frame ${e.frame} ${e.gauge}: ${e.text}` }));
    lastLog = e.seq;
  }
  while (log.children.length > Math.max(entries.length, 1)) log.lastChild.remove();
}

function showClock(state) {
  const play = document.getElementById("play");
  setText(play, state.clock.playing ? "Pause" : "Play");
  play.setAttribute("aria-pressed", String(state.clock.playing));
  document.getElementById("step").disabled = state.clock.playing;
  const speed = document.getElementById("speed");
  if (document.activeElement !== speed && Number(speed.value) !== state.clock.speed) speed.value = String(state.clock.speed);
  const s = state.script;
  setText(document.getElementById("script-status"), !s ? "" : s.error ? `${s.name}: ${s.error}` :
    `${s.name}: ${s.done ? "played" : "line " + s.line}, frame ${s.frame} of ${s.frames}`);
}

async function poll() {
  const status = document.getElementById("status");
  try {
    const res = await fetch(version === null ? "/api/state" : `/api/state?since=${version}`, { cache: "no-store" });
    const state = await res.json();
    version = state.version;
    for (const part of state.gauges) {
      const g = Object.assign(gauges.get(part.id) || {}, part);
      gauges.set(g.id, g);
      showGauge(g);
    }
    placeGauges(state.windows);
    showLog(state.log);
    showClock(state);
    // The rate the gauges really ran at over the last second, whatever the clock was asked.
    const clock = state.clock;
    setText(status, `frame ${state.frame} · ${state.rate} update${state.rate === 1 ? "" : "s"} a second` +
      (!clock.playing ? " (paused)" : clock.speed !== 1 ? ` (speed ${clock.speed}×)` : ""));
    status.classList.remove("lost");
  } catch (e) {
    setText(status, "the rig is not answering");
    status.classList.add("lost");
  }
  setTimeout(poll, POLL_MS);
}

function controls() {
  const scaleSelect = document.getElementById("scale");
  if (window.innerWidth >= 2000) scaleSelect.value = "4";  // a wide screen: bigger pixels
  scaleSelect.addEventListener("change", sizeWindows);
  const outline = document.getElementById("outline");
  const showOutlines = () => document.body.classList.toggle("show-regions", outline.checked);
  outline.addEventListener("change", showOutlines);
  showOutlines();
  const playing = () => document.getElementById("play").getAttribute("aria-pressed") === "true";
  const answer = (r) => { if (!r.ok) refuse(r.reply.error || `refused (${r.status})`); };
  document.getElementById("play").addEventListener("click", async () => {
    nextAction();
    answer(await post("/api/clock", { play: !playing() }));
  });
  document.getElementById("step").addEventListener("click", async () => {
    nextAction();
    answer(await post("/api/clock", { step: true }));
  });
  document.getElementById("speed").addEventListener("change", async (ev) => {
    nextAction();
    answer(await post("/api/clock", { speed: Number(ev.target.value) }));
  });
  document.getElementById("script-file").addEventListener("change", async (ev) => {
    const file = ev.target.files[0];
    if (!file) return;
    nextAction();
    answer(await post("/api/script", { name: file.name, text: await file.text() }));
    ev.target.value = "";
  });
  document.getElementById("save").addEventListener("click", async () => {
    nextAction();
    const res = await fetch("/api/session.txt", { cache: "no-store" });
    const a = el("a", { href: URL.createObjectURL(new Blob([await res.text()], { type: "text/plain" })), download: "session.txt" });
    document.body.append(a);
    a.click();
    a.remove();
  });
}

// What never changes while the rig serves: the mouse event bits its host
// names, and for a panel configuration, what its checks found.
async function describe() {
  const res = await fetch("/api/panel", { cache: "no-store" });
  const panel = await res.json();
  const select = document.getElementById("event");
  for (const e of panel.events)
    select.append(el("option", { value: String(e.bits), text: `${e.name} (${e.hex})` }));
  select.value = String(panel.events[0].bits);
  // Each finding points at its line: the line as written, a caret under the column.
  const checks = panel.findings || [];
  document.getElementById("checks-box").hidden = !panel.config;
  setText(document.getElementById("checks-title"), panel.config ? `${panel.config}: ${panel.errors} error` +
    `${panel.errors === 1 ? "" : "s"}, ${panel.warnings} warning${panel.warnings === 1 ? "" : "s"}, ` +
    `${panel.notes} note${panel.notes === 1 ? "" : "s"}` : "");
  for (const f of checks) {
    const li = el("li", { class: f.severity }, el("div", { text: f.text }));
    if (f.source !== null && f.line > 0)
      li.append(el("pre", { text: `${String(f.line).padStart(4)} | ${f.source}\n     | ${" ".repeat(Math.max(f.column - 1, 0))}^` }));
    document.getElementById("checks").append(li);
  }
}

controls();
describe().then(poll, poll);
