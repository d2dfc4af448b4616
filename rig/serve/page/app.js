// The live panel: polls /api/state, shows each gauge's latest picture, its
// variables (editable) and texts; clicks on a picture go to the gauge's regions.
"use strict";

const POLL_MS = 100;
const views = new Map();  // gauge id -> elements of its card

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v; else if (k === "text") e.textContent = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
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

function sizePicture(view) {
  if (!view.width) return;
  view.img.style.width = view.width * scale() + "px";
  view.img.style.height = view.height * scale() + "px";
}

function card(g) {
  const img = el("img", { alt: g.name + " as the pilot sees it", "data-gauge": g.id, draggable: "false" });
  const message = el("div", { class: "message", role: "status" });
  const variables = el("tbody");
  const texts = el("ul", { class: "texts" });
  const elements = el("ul", { class: "mono" });
  const calls = el("ul", { class: "calls" });
  const fault = el("div", { class: "fault" });
  const reload = el("button", { type: "button", hidden: "" }, "Reload the module");
  const root = el("section", { class: "gauge", id: "gauge-" + g.id },
    el("h2", { text: `${g.name} — ${g.file}` }),
    el("div", { class: "picture" }, img), fault, reload, message,
    el("table", {}, el("thead", {}, el("tr", {}, el("th", { text: "token" }), el("th", { text: "value" }), el("th", { text: "read by" }))), variables),
    el("h2", { class: "texts-title", text: "Texts" }), texts,
    el("details", {}, el("summary", { text: "Elements" }), elements),
    el("details", {}, el("summary", { text: "Service calls of the latest frames" }), calls));
  const view = { root, img, message, variables, texts, elements, calls, fault, reload, inputs: new Map(), picture: -1 };

  img.addEventListener("click", async (ev) => {
    // Gauge pixel under the pointer, whatever the scale.
    const x = Math.floor(ev.offsetX * img.naturalWidth / img.clientWidth);
    const y = Math.floor(ev.offsetY * img.naturalHeight / img.clientHeight);
    const event = Number(document.getElementById("event").value);
    const r = await post(`/api/gauge/${g.id}/click`, { x, y, event });
    say(view, r.ok ? r.reply.text : r.reply.error || `refused (${r.status})`, !r.ok || r.reply.fault);
  });
  reload.addEventListener("click", async () => {
    const r = await post(`/api/gauge/${g.id}/reload`, {});
    say(view, r.ok ? "reloaded" : r.reply.error, !r.ok);
  });
  document.getElementById("gauges").append(root);
  views.set(g.id, view);
  return view;
}

function say(view, text, refused) {
  view.message.textContent = text || "";
  view.message.classList.toggle("refused", !!refused);
}

function variableRow(view, gid, v) {
  const input = el("input", { "data-token": v.token, "aria-label": "token " + v.token, spellcheck: "false" });
  input.title = v.packed ? "the frequency's digits (123.45) or the packed word (0x2345)" : "a number";
  input.addEventListener("keydown", async (ev) => {
    if (ev.key !== "Enter") return;
    const r = await post(`/api/gauge/${gid}/variable`, { token: v.token, value: input.value });
    input.classList.toggle("refused", !r.ok);
    say(view, r.ok ? `token ${v.token} = ${r.reply.value}` : r.reply.error || `refused (${r.status})`, !r.ok);
    if (r.ok) input.blur();
  });
  input.addEventListener("blur", () => input.classList.remove("refused"));
  const extra = el("td", { class: "mono" });
  view.variables.append(el("tr", {}, el("td", { text: v.token }), el("td", {}, input, " ", extra),
    el("td", { class: "reader", text: v.read_by })));
  view.inputs.set(v.token, { input, extra });
}

function show(state) {
  for (const g of state.gauges) {
    const view = views.get(g.id) || card(g);
    if (g.picture !== view.picture && g.width) {
      view.picture = g.picture;
      view.width = g.width;
      view.height = g.height;
      view.img.src = `/api/gauge/${g.id}/picture.png?v=${g.picture}`;
      sizePicture(view);
    }
    view.img.hidden = !g.width;  // a gauge that faulted before its first picture has none
    view.root.classList.toggle("faulted", !!g.fault);
    view.fault.textContent = g.fault ? "fault: " + g.fault : "";
    view.reload.hidden = !g.fault;
    for (const v of g.variables) {
      if (!view.inputs.has(v.token)) variableRow(view, g.id, v);
      const { input, extra } = view.inputs.get(v.token);
      // Leave a field alone while it is being edited.
      if (document.activeElement !== input) input.value = v.packed && v.digits ? v.digits : v.value;
      extra.textContent = v.packed ? v.value : "";
    }
    const strings = g.elements.filter((e) => e.kind === "string");
    view.texts.replaceChildren(...strings.map((e) =>
      el("li", { "data-element": e.index, text: `#${e.index} ${e.state}` })));
    view.root.querySelector(".texts-title").hidden = strings.length === 0;
    view.elements.replaceChildren(...g.elements.map((e) =>
      el("li", { "data-element": e.index, text: `#${e.index} ${e.kind} (${e.x}, ${e.y}) ${e.state}` })));
    view.calls.replaceChildren(...g.frames.slice().reverse().map((f) =>
      el("li", { text: `frame ${f.frame}: ${f.calls.join(", ")}` })));
  }
  document.getElementById("log").replaceChildren(...state.log.map((e) =>
    el("li", { class: e.error ? "error" : "", text: `frame ${e.frame} ${e.gauge}: ${e.text}` })));
}

async function poll() {
  const status = document.getElementById("status");
  try {
    const res = await fetch("/api/state", { cache: "no-store" });
    const state = await res.json();
    show(state);
    status.textContent = `frame ${state.frame} · ${state.rate} frames a second`;
    status.classList.remove("lost");
  } catch (e) {
    status.textContent = "the rig is not answering";
    status.classList.add("lost");
  }
  setTimeout(poll, POLL_MS);
}

document.getElementById("scale").addEventListener("change", () => views.forEach(sizePicture));
poll();
