// The viewer's page. Every text that comes from the log is hostile: it only
// ever reaches the document through textContent, title or value, never as
// markup. el() below is the one way elements are made.
"use strict";

const ROW_H = 21;            // pixels per grid row (20 + border)
const WINDOW = 200;          // rows asked for at a time
const KEEP = 3000;           // rows kept in the page's cache
const MAX_PX = 8000000;      // tallest spacer; beyond it positions are scaled
const CLASS_COLORS = { "File System": "#3b7dd8", "Registry": "#2f9e6e", "Process": "#d9822b", "Network": "#8e5cc7", "Profiling": "#9aa5b6" };

const S = {
  info: null, fields: {}, columns: [], widths: {},
  base: null,                      // the filter tree built by clicks and the JSON editor
  quick: {}, from: "", to: "",     // quick fields and the time window, ANDed to base
  total: 0, matched: 0, generation: 0,
  rows: new Map(), pending: null, sel: -1, top: 0,
  timeline: null, tlGeneration: 0, drag: null, expectScroll: null,
};

function $(id) { return document.getElementById(id); }

function el(tag, opts, ...children) {
  const e = document.createElement(tag);
  if (opts) {
    if (opts.cls) e.className = opts.cls;
    if (opts.text !== undefined && opts.text !== null) e.textContent = String(opts.text);
    if (opts.title !== undefined && opts.title !== null) e.title = String(opts.title);
    if (opts.on) for (const [k, f] of Object.entries(opts.on)) e.addEventListener(k, f);
    if (opts.data) for (const [k, v] of Object.entries(opts.data)) e.dataset[k] = String(v);
  }
  for (const c of children) if (c) e.appendChild(c);
  return e;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

function showError(message) { $("error").textContent = message ? String(message) : ""; }

async function api(path, body) {
  const opts = { credentials: "same-origin" };
  if (body !== undefined) {
    opts.method = "POST";
    opts.headers = { "Content-Type": "application/json" };
    opts.body = JSON.stringify(body);
  }
  const r = await fetch(path, opts);
  const answer = await r.json().catch(() => ({ error: `HTTP ${r.status}` }));
  if (!r.ok) throw new Error(answer.error || `HTTP ${r.status}`);
  return answer;
}

// ------------------------------------------------------------------ filters

function and(...trees) {
  const parts = [];
  for (const t of trees) {
    if (t === null || t === undefined) continue;
    if (!Array.isArray(t) && typeof t === "object" && Object.keys(t).length === 1 && Array.isArray(t.AND)) parts.push(...t.AND);
    else parts.push(t);
  }
  if (parts.length === 0) return null;
  return parts.length === 1 ? parts[0] : { AND: parts };
}

function regexEscape(text) { return String(text).replace(/[\\^$.|?*+()[\]{}\/-]/g, "\\$&"); }

function quickTree() {
  const leaves = [];
  for (const [field, value] of Object.entries(S.quick)) if (value) leaves.push([field, "regex", value]);
  return and(...leaves);
}

function windowTree() {
  const leaves = [];
  if (S.from) leaves.push(["timestamp", ">=", S.from]);
  if (S.to) leaves.push(["timestamp", "<=", S.to]);
  return and(...leaves);
}

function where() { return and(S.base, quickTree(), windowTree()); }

// A leaf that matches this value of this field exactly, or null when the field cannot be filtered on.
function leafFor(field, value) {
  const f = S.fields[field];
  if (!f || !f.filter || value === undefined || value === null) return null;
  if (f.filter.split(" ").includes("==")) return [field, "==", value];
  return [field, "regex", "^" + regexEscape(value) + "$"];
}

function addToFilter(tree) {
  S.base = and(S.base, tree);
  refresh();
}

// ------------------------------------------------------------------ grid

function cellText(field, row) {
  if (row.error !== undefined) return field === "event_index" ? row.event_index : (field === "path" ? row.error : "");
  const v = row[field];
  if (v === undefined || v === null) return "";
  if (field === "detail" && typeof v === "object") return Object.entries(v).map(([k, x]) => `${k}: ${x}`).join(", ");
  if (Array.isArray(v)) return v.join(" ");
  return String(v);
}

function widthOf(field) {
  const given = { time_of_day: 145, process_name: 130, pid: 60, operation: 140, path: 360, result: 130, detail: 420, timestamp: 210, event_index: 80, tid: 60 };
  return S.widths[field] || given[field] || 140;
}

function buildHead() {
  const head = $("grid-head");
  clear(head);
  let width = 0;
  for (const f of S.columns) {
    const w = widthOf(f);
    width += w;
    const h = el("div", { cls: "hcell", text: S.fields[f] ? S.fields[f].title : f, title: S.fields[f] ? S.fields[f].meaning : "" });
    h.style.width = w + "px";
    head.appendChild(h);
  }
  head.style.width = width + "px";
  $("grid-layer").style.width = width + "px";
}

function visibleRows() { return Math.max(1, Math.floor(($("grid").clientHeight - 22) / ROW_H)); }

function layout() {
  const grid = $("grid");
  const layerH = Math.max(ROW_H, grid.clientHeight - 22);
  $("grid-layer").style.height = layerH + "px";
  const full = S.matched * ROW_H;
  $("grid-spacer").style.height = Math.max(0, Math.min(full, MAX_PX) - layerH) + "px";
}

// The first row shown for the grid's scroll position (scaled when the log is too tall to lay out).
function topFromScroll() {
  const grid = $("grid");
  const full = S.matched * ROW_H;
  const room = Math.max(0, S.matched - visibleRows());
  if (full <= MAX_PX) return Math.min(room, Math.floor(grid.scrollTop / ROW_H));
  const range = grid.scrollHeight - grid.clientHeight;
  return range > 0 ? Math.min(room, Math.round(grid.scrollTop / range * room)) : 0;
}

function scrollToTop(top) {
  const grid = $("grid");
  const full = S.matched * ROW_H;
  const room = Math.max(0, S.matched - visibleRows());
  top = Math.max(0, Math.min(top, room));
  if (full <= MAX_PX) grid.scrollTop = top * ROW_H;
  else grid.scrollTop = room ? top / room * (grid.scrollHeight - grid.clientHeight) : 0;
  // The scroll event this causes must not move the rows again: scaled
  // positions round to whole pixels, which are many rows apart.
  S.expectScroll = grid.scrollTop;
  S.top = top;
  render();
}

function render() {
  const layer = $("grid-layer");
  clear(layer);
  const n = visibleRows() + 1;
  let missing = false;
  for (let p = S.top; p < Math.min(S.matched, S.top + n); p++) {
    const row = S.rows.get(p);
    if (!row) missing = true;
    const r = el("div", { cls: "row" + (p === S.sel ? " sel" : "") + (row && row.error !== undefined ? " bad" : ""), data: { pos: p } });
    if (row) r.dataset.index = row.event_index;
    for (const f of S.columns) {
      const text = row ? cellText(f, row) : "…";
      const c = el("div", { cls: "cell", text, title: text.length > 40 ? text : null, data: { field: f } });
      c.style.width = widthOf(f) + "px";
      r.appendChild(c);
    }
    layer.appendChild(r);
  }
  if (missing) fetchRows(S.top);
}

function showCount() {
  const c = $("count");
  c.textContent = `${S.matched.toLocaleString("en-US")} of ${S.total.toLocaleString("en-US")} events`;
  c.dataset.matched = S.matched;
  c.dataset.total = S.total;
}

function fetchRows(top) {
  const start = Math.max(0, top - Math.floor((WINDOW - visibleRows()) / 2));
  if (S.pending && S.pending.start === start && S.pending.generation === S.generation) return;
  const ask = { start, generation: S.generation };
  S.pending = ask;
  api("/api/rows", { where: where(), start, count: WINDOW, fields: coreColumns() }).then(answer => {
    if (ask.generation !== S.generation) return;
    if (S.pending === ask) S.pending = null;
    takeRows(answer);
    render();
  }).catch(e => { if (S.pending === ask) S.pending = null; showError(e.message); });
}

function coreColumns() {
  // time_of_day comes with timestamp, which the time menu items need.
  const cols = new Set(S.columns);
  cols.add("timestamp");
  cols.add("event_class");
  return [...cols];
}

function takeRows(answer) {
  S.total = answer.total;
  S.matched = answer.matched;
  answer.rows.forEach((row, k) => S.rows.set(answer.start + k, row));
  if (S.rows.size > KEEP) {
    for (const p of S.rows.keys()) if (Math.abs(p - S.top) > KEEP / 2) S.rows.delete(p);
  }
  showCount();
}

// Runs the filter again: the grid starts over at its first match.
async function refresh() {
  S.generation += 1;
  const generation = S.generation;
  $("filter-json").value = JSON.stringify(where(), null, 2);
  showError("");
  try {
    const answer = await api("/api/rows", { where: where(), start: 0, count: WINDOW, fields: coreColumns() });
    if (generation !== S.generation) return;
    S.rows = new Map();
    S.pending = null;
    takeRows(answer);
    S.sel = S.matched ? 0 : -1;
    layout();
    scrollToTop(0);
    if (S.sel === 0) showProperties(answer.rows[0].event_index);
  } catch (e) {
    if (generation === S.generation) showError(e.message);
  }
  loadTimeline();
}

function select(pos) {
  if (S.matched === 0) return;
  pos = Math.max(0, Math.min(pos, S.matched - 1));
  S.sel = pos;
  const n = visibleRows();
  if (pos < S.top) scrollToTop(pos);
  else if (pos >= S.top + n) scrollToTop(pos - n + 1);
  else render();
  const row = S.rows.get(pos);
  if (row) showProperties(row.event_index);
  else {
    api("/api/rows", { where: where(), start: pos, count: 1, fields: coreColumns() })
      .then(a => { if (a.rows.length) showProperties(a.rows[0].event_index); }).catch(e => showError(e.message));
  }
}

function onKey(ev) {
  const n = visibleRows();
  const moves = { ArrowDown: S.sel + 1, ArrowUp: S.sel - 1, PageDown: S.sel + n, PageUp: S.sel - n, Home: 0, End: S.matched - 1 };
  if (ev.key in moves) {
    ev.preventDefault();
    select(moves[ev.key]);
  }
}

async function gotoEvent(index) {
  try {
    const a = await api("/api/locate", { where: where(), event_index: index });
    if (a.position >= a.matched) { showError(`no matching event at or after #${index}`); return; }
    showError("");
    select(a.position);
    $("grid").focus();
  } catch (e) { showError(e.message); }
}

// ------------------------------------------------------------------ context menu

function openMenu(ev) {
  const cell = ev.target.closest(".cell");
  const rowEl = ev.target.closest(".row");
  if (!cell || !rowEl) return;
  const row = S.rows.get(Number(rowEl.dataset.pos));
  if (!row || row.error !== undefined) return;
  ev.preventDefault();
  const field = cell.dataset.field;
  const menu = $("menu");
  clear(menu);
  const item = (text, action) => menu.appendChild(el("div", { cls: action ? "" : "off", text, on: action ? { click: () => { closeMenu(); action(); } } : {} }));
  if (field === "time_of_day" || field === "timestamp") {
    item(`Window from ${row.timestamp}`, () => { S.from = row.timestamp; $("t-from").value = S.from; refresh(); });
    item(`Window to ${row.timestamp}`, () => { S.to = row.timestamp; $("t-to").value = S.to; refresh(); });
  } else {
    const value = row[field];
    // The filter sees network endpoints as numbers, the grid shows host and port names: no exact match.
    const numbersOnly = field === "path" && row.event_class === "Network";
    const leaf = typeof value === "object" || numbersOnly ? null : leafFor(field, value);
    const label = `${S.fields[field] ? S.fields[field].title : field} is ${cellText(field, row)}`;
    item(leaf ? `Include: ${label}` : `${label} (cannot be filtered on)`, leaf ? () => addToFilter(leaf) : null);
    if (leaf) item(`Exclude: ${label}`, () => addToFilter({ NOT: leaf }));
  }
  item("Properties", () => select(Number(rowEl.dataset.pos)));
  menu.hidden = false;
  menu.style.left = Math.min(ev.clientX, window.innerWidth - 300) + "px";
  menu.style.top = Math.min(ev.clientY, window.innerHeight - 100) + "px";
}

function closeMenu() { $("menu").hidden = true; }

// ------------------------------------------------------------------ properties

function kvTable(pairs) {
  const t = el("table", { cls: "kv" });
  for (const [k, v] of pairs) t.appendChild(el("tr", null, el("th", { text: k }), el("td", { text: v })));
  return t;
}

function listTable(headers, rows, onclick) {
  const t = el("table", { cls: "list" });
  t.appendChild(el("tr", null, ...headers.map(h => el("th", { text: h }))));
  rows.forEach((cells, k) => {
    const tr = el("tr", { cls: onclick ? "click" : "" }, ...cells.map(c => el("td", { text: c })));
    if (onclick) tr.addEventListener("click", () => onclick(k));
    t.appendChild(tr);
  });
  return t;
}

let propsAsked = 0;
async function showProperties(index) {
  const asked = ++propsAsked;
  let a;
  try { a = await api("/api/event", { event_index: index }); } catch (e) { showError(e.message); return; }
  if (asked !== propsAsked) return;
  const box = $("tab-properties");
  clear(box);
  box.dataset.index = index;
  const ev = a.event;
  box.appendChild(el("h3", { text: `Event ${ev.event_index}` }));
  const pairs = [];
  for (const [k, v] of Object.entries(ev)) {
    if (k === "detail" || k === "stacktrace") continue;
    pairs.push([S.fields[k] ? S.fields[k].title : k, typeof v === "object" ? JSON.stringify(v) : v]);
  }
  box.appendChild(kvTable(pairs));
  box.appendChild(el("h3", { text: "Detail" }));
  const detail = ev.detail && typeof ev.detail === "object" ? Object.entries(ev.detail) : [["(text)", ev.detail]];
  const detailTable = kvTable(detail.length ? detail.map(([k, v]) => [k, typeof v === "object" ? JSON.stringify(v) : v]) : [["", "(none)"]]);
  detailTable.id = "prop-detail";
  box.appendChild(detailTable);
  box.appendChild(el("h3", { text: "Stack" }));
  const stack = listTable(["Frame", "Location", "Address", "Module"], a.stack.map(s => [s.frame, s.location, s.address, s.module]));
  stack.id = "prop-stack";
  box.appendChild(stack);
  if (a.process) {
    const p = a.process;
    box.appendChild(el("h3", { text: "Process" }));
    const pt = kvTable([["Name", p.process_name], ["PID", p.pid], ["Parent PID", p.parent_pid], ["Command line", p.command_line],
      ["Image path", p.image_path], ["User", p.user], ["Integrity", p.integrity], ["Session", p.session],
      ["Started", p.start_time], ["Ended", p.end_time], ["Company", p.company], ["Version", p.version], ["Description", p.description]]);
    pt.id = "prop-process";
    box.appendChild(pt);
    box.appendChild(el("h3", { text: `Modules (${a.modules.length})` }));
    box.appendChild(listTable(["Path", "Base", "Size", "Version", "Company"], a.modules.map(m => [m.path, m.base_address, m.size, m.version, m.company])));
  }
}

// ------------------------------------------------------------------ processes

async function loadProcesses() {
  const box = $("tab-processes");
  let a;
  try { a = await api("/api/processes"); } catch (e) { showError(e.message); return; }
  clear(box);
  box.appendChild(el("p", { cls: "hint", text: a.counted ? "Click a process to filter to its events." : "Click a process to filter to its events. Event counts come with the summary (Summary tab)." }));
  for (const p of a.processes) {
    const line = el("div", { cls: "proc", title: `${p.command_line}\nstarted ${p.start_time}, ended ${p.end_time}\n${p.user} (${p.integrity})`, data: { processIndex: p.process_index } },
      el("span", { text: `${p.process_name} (${p.pid})` }),
      el("span", { cls: "n", text: p.events === null ? "" : `${p.events.toLocaleString("en-US")} events` }),
      el("span", { cls: "n", text: p.command_line }));
    line.style.paddingLeft = (4 + 16 * Math.min(p.depth, 20)) + "px";
    line.addEventListener("click", async () => {
      try { addToFilter((await api("/api/process_filter", { process_index: p.process_index })).where); } catch (e) { showError(e.message); }
    });
    box.appendChild(line);
  }
}

// ------------------------------------------------------------------ summary

let summaryTimer = null;
async function loadSummary() {
  const box = $("tab-summary");
  let a;
  try { a = await api("/api/summary"); } catch (e) { showError(e.message); return; }
  clear(box);
  if (!a.finished) {
    box.appendChild(el("p", { cls: "hint", text: `Counting the whole log… ${a.seconds} s` }));
    clearTimeout(summaryTimer);
    summaryTimer = setTimeout(loadSummary, 1000);
    return;
  }
  if (a.error) box.appendChild(el("p", { cls: "error", text: a.error }));
  if (!a.tables) return;
  box.appendChild(el("p", { cls: "hint", text: `The whole log, counted in ${a.seconds} s. Click a row to filter to it.` }));
  const titles = { process: "Processes", operation: "Operations", result: "Results", path: "Paths", file: "Files", registry: "Registry keys", network: "Network" };
  for (const [name, title] of Object.entries(titles)) {
    const rows = a.tables[name] || [];
    box.appendChild(el("h3", { text: title }));
    const t = listTable(["Value", "Events", ""], rows.map(r => [r.value, r.count.toLocaleString("en-US"), r.note]),
      k => { if (rows[k].filter) addToFilter(rows[k].filter); });
    t.dataset.table = name;
    rows.forEach((r, k) => {
      if (r.filter) return;
      const tr = t.rows[k + 1];
      tr.classList.remove("click");
      tr.title = "No filter matches this row exactly (the filter sees network endpoints as numbers).";
    });
    box.appendChild(t);
  }
  loadProcesses();
}

// ------------------------------------------------------------------ timeline

async function loadTimeline() {
  const generation = ++S.tlGeneration;
  try {
    const a = await api("/api/timeline", { where: and(S.base, quickTree()), buckets: 100 });
    if (generation !== S.tlGeneration || a.superseded) return;
    S.timeline = a;
    drawTimeline();
  } catch (e) { if (generation === S.tlGeneration) showError(e.message); }
}

function drawTimeline() {
  const canvas = $("timeline");
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, w, h);
  const t = S.timeline;
  if (!t || !t.edges.length) return;
  const n = t.edges.length - 1;
  canvas.dataset.buckets = n;
  const sums = new Array(n).fill(0);
  for (const c of Object.keys(t.classes)) t.classes[c].forEach((v, k) => { sums[k] += v; });
  const top = Math.max(1, ...sums);
  const bw = w / n;
  for (let k = 0; k < n; k++) {
    let y = h;
    for (const c of Object.keys(t.classes)) {
      const bh = t.classes[c][k] / top * (h - 2);
      ctx.fillStyle = CLASS_COLORS[c] || "#777";
      ctx.fillRect(k * bw + 0.5, y - bh, Math.max(1, bw - 1), bh);
      y -= bh;
    }
  }
  const sel = S.drag || windowBuckets();
  if (sel) {
    ctx.fillStyle = "rgba(31, 42, 60, 0.18)";
    const a = Math.min(sel[0], sel[1]);
    const b = Math.max(sel[0], sel[1]);
    ctx.fillRect(a * bw, 0, (b - a + 1) * bw, h);
  }
}

function windowBuckets() {
  const t = S.timeline;
  if (!t || (!S.from && !S.to)) return null;
  const n = t.edges.length - 1;
  let a = 0;
  let b = n - 1;
  if (S.from) a = Math.max(0, t.edges.findIndex(e => e > S.from) - 1);
  if (S.to) { const k = t.edges.findIndex(e => e > S.to); b = k < 0 ? n - 1 : Math.max(0, k - 1); }
  return [a, b];
}

function bucketAt(ev) {
  const canvas = $("timeline");
  const n = S.timeline ? S.timeline.edges.length - 1 : 0;
  const x = ev.clientX - canvas.getBoundingClientRect().left;
  return Math.max(0, Math.min(n - 1, Math.floor(x / canvas.clientWidth * n)));
}

function timelineEvents() {
  const canvas = $("timeline");
  canvas.addEventListener("mousedown", ev => {
    if (!S.timeline || !S.timeline.edges.length) return;
    const b = bucketAt(ev);
    S.drag = [b, b];
    drawTimeline();
  });
  window.addEventListener("mousemove", ev => {
    if (!S.drag) return;
    S.drag[1] = bucketAt(ev);
    drawTimeline();
  });
  window.addEventListener("mouseup", () => {
    if (!S.drag) return;
    const [a, b] = [Math.min(...S.drag), Math.max(...S.drag)];
    S.drag = null;
    const e = S.timeline.edges;
    S.from = e[a];
    S.to = e[b + 1];
    $("t-from").value = S.from;
    $("t-to").value = S.to;
    refresh();
  });
  canvas.addEventListener("mousemove", ev => {
    const t = S.timeline;
    if (!t || !t.edges.length) return;
    const k = bucketAt(ev);
    const parts = Object.keys(t.classes).map(c => `${c}: ${t.classes[c][k]}`);
    canvas.title = `${t.edges[k]} – ${t.edges[k + 1]}\n${parts.join("\n")}`;
  });
  const legend = $("legend");
  for (const [c, color] of Object.entries(CLASS_COLORS)) {
    const sw = el("span", { cls: "swatch" });
    sw.style.background = color;
    legend.appendChild(el("span", null, sw, el("span", { text: c })));
  }
  legend.appendChild(el("span", { cls: "hint", text: "Drag across the timeline to set the time window." }));
}

// ------------------------------------------------------------------ columns

function openChooser() {
  const box = $("chooser");
  if (!box.hidden) { box.hidden = true; return; }
  clear(box);
  for (const f of S.info.fields) {
    const cb = el("input");
    cb.type = "checkbox";
    cb.checked = S.columns.includes(f.name);
    cb.dataset.field = f.name;
    cb.addEventListener("change", () => {
      if (cb.checked) S.columns.push(f.name);
      else S.columns = S.columns.filter(c => c !== f.name);
      if (!S.columns.length) S.columns = ["event_index"];
      buildHead();
      S.rows = new Map();
      render();
    });
    box.appendChild(el("label", { title: f.meaning }, cb, el("span", { text: " " + f.title })));
  }
  box.hidden = false;
}

// ------------------------------------------------------------------ start

function debounce(f, ms) {
  let timer = null;
  return (...args) => { clearTimeout(timer); timer = setTimeout(() => f(...args), ms); };
}

async function start() {
  try { S.info = await api("/api/info"); } catch (e) { showError(e.message); return; }
  for (const f of S.info.fields) S.fields[f.name] = f;
  S.total = S.info.total;
  S.columns = S.info.default_fields.slice();
  $("logname").textContent = S.info.path;
  $("logname").title = `${S.info.path}\n${Object.entries(S.info.system).map(([k, v]) => `${k}: ${v}`).join("\n")}`;
  document.title = `${S.info.path.split(/[\\/]/).pop()} – nimbrel-reader`;
  buildHead();
  const grid = $("grid");
  grid.addEventListener("scroll", () => {
    if (S.expectScroll !== null && Math.abs(grid.scrollTop - S.expectScroll) < 1) return;
    S.expectScroll = null;
    S.top = topFromScroll();
    render();
  });
  // Past the tallest spacer a pixel of scroll bar is many rows: the wheel
  // moves by rows instead, so it stays smooth at any size.
  grid.addEventListener("wheel", ev => {
    if (S.matched * ROW_H <= MAX_PX || ev.ctrlKey || Math.abs(ev.deltaY) < Math.abs(ev.deltaX)) return;
    ev.preventDefault();
    const rows = ev.deltaMode === 1 ? ev.deltaY : ev.deltaMode === 2 ? ev.deltaY * visibleRows() : ev.deltaY / ROW_H;
    scrollToTop(S.top + (rows > 0 ? Math.max(1, Math.round(rows)) : Math.min(-1, Math.round(rows))));
  }, { passive: false });
  grid.addEventListener("keydown", onKey);
  grid.addEventListener("click", ev => {
    const r = ev.target.closest(".row");
    if (r) select(Number(r.dataset.pos));
  });
  grid.addEventListener("contextmenu", openMenu);
  document.addEventListener("click", ev => { if (!ev.target.closest("#menu")) closeMenu(); });
  document.addEventListener("keydown", ev => { if (ev.key === "Escape") { closeMenu(); $("chooser").hidden = true; } });
  window.addEventListener("resize", () => { layout(); S.top = topFromScroll(); render(); drawTimeline(); });
  const requery = debounce(refresh, 350);
  for (const input of document.querySelectorAll("input.quick")) {
    input.addEventListener("input", () => { S.quick[input.dataset.field] = input.value; requery(); });
  }
  $("t-from").addEventListener("change", () => { S.from = $("t-from").value.trim(); refresh(); });
  $("t-to").addEventListener("change", () => { S.to = $("t-to").value.trim(); refresh(); });
  $("t-clear").addEventListener("click", () => { S.from = S.to = ""; $("t-from").value = $("t-to").value = ""; refresh(); });
  $("goto").addEventListener("keydown", ev => {
    if (ev.key === "Enter") {
      const n = Number($("goto").value.replace(/[,_\s]/g, ""));
      if (Number.isInteger(n) && n >= 0) gotoEvent(n); else showError("an event number is a whole number");
    }
  });
  $("columns").addEventListener("click", openChooser);
  $("reset").addEventListener("click", () => {
    S.base = null; S.quick = {}; S.from = S.to = "";
    for (const input of document.querySelectorAll("#bar input")) input.value = "";
    refresh();
  });
  $("filter-apply").addEventListener("click", () => {
    let tree;
    try { tree = JSON.parse($("filter-json").value || "null"); } catch (e) { showError(`the filter is not valid JSON: ${e.message}`); return; }
    S.base = tree; S.quick = {}; S.from = S.to = "";
    for (const input of document.querySelectorAll("#bar input.quick, #bar input.time")) input.value = "";
    refresh();
  });
  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", () => {
      for (const x of document.querySelectorAll("#tabs button")) x.classList.toggle("active", x === b);
      for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.id === "tab-" + b.dataset.tab);
      if (b.dataset.tab === "summary") loadSummary();
      if (b.dataset.tab === "processes") loadProcesses();
    });
  }
  timelineEvents();
  await refresh();
  grid.focus();
  document.body.dataset.ready = "1";
}

start();
