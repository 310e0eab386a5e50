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
  rules: [],                       // the filter panel's rows (see rulesTree)
  quick: {}, from: "", to: "",     // quick fields and the time window, ANDed to the rows
  total: 0, matched: 0, generation: 0,
  rows: new Map(), pending: null, sel: -1, top: 0, col: 0,
  picked: new Set(),               // positions of the rows selected besides the current one
  timeline: null, tlGeneration: 0, drag: null, expectScroll: null, zoom: null,
  saved: {}, highlights: [], bookmarks: [], findText: "",
};

function $(id) { return document.getElementById(id); }

// Characters that would reorder, hide or break what is shown (bidirectional
// overrides, zero-width characters, controls): the server sends the one list
// of them, and each shows as a visible mark such as [U+202E] instead.
let UNSAFE = null;

function setUnsafeRanges(ranges) {
  const hex = n => "\\u{" + n.toString(16) + "}";
  UNSAFE = ranges.length ? new RegExp("[" + ranges.map(([a, b]) => a === b ? hex(a) : hex(a) + "-" + hex(b)).join("") + "]", "gu") : null;
}

function markName(ch) { return "U+" + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0"); }

// The text with every unsafe character written as [U+XXXX]: for titles and other plain-text places.
function visible(text) {
  text = String(text);
  return UNSAFE ? text.replace(UNSAFE, ch => `[${markName(ch)}]`) : text;
}

// Fills a node with text, each unsafe character as a marked span.
function setText(node, text) {
  text = String(text);
  clear(node);
  if (!UNSAFE) { node.textContent = text; return; }
  let last = 0;
  for (const m of text.matchAll(UNSAFE)) {
    if (m.index > last) node.appendChild(document.createTextNode(text.slice(last, m.index)));
    const mark = document.createElement("span");
    mark.className = "unsafe";
    mark.textContent = markName(m[0]);
    mark.title = "An invisible or direction-changing character, shown as its code";
    node.appendChild(mark);
    last = m.index + m[0].length;
  }
  if (last === 0) { node.textContent = text; return; }
  if (last < text.length) node.appendChild(document.createTextNode(text.slice(last)));
}

function el(tag, opts, ...children) {
  const e = document.createElement(tag);
  if (opts) {
    if (opts.cls) e.className = opts.cls;
    if (opts.text !== undefined && opts.text !== null) setText(e, opts.text);
    if (opts.title !== undefined && opts.title !== null) e.title = visible(opts.title);
    if (opts.on) for (const [k, f] of Object.entries(opts.on)) e.addEventListener(k, f);
    if (opts.data) for (const [k, v] of Object.entries(opts.data)) e.dataset[k] = String(v);
  }
  for (const c of children) if (c) e.appendChild(c);
  return e;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

function showError(message) { setText($("error"), message ? String(message) : ""); }

// Set once a request finds no server: the page says so instead of rows of "…".
function serverGone() {
  if (document.body.dataset.stopped === "1") return;
  document.body.dataset.stopped = "1";
  $("stopped").hidden = false;
}

async function api(path, body) {
  const opts = { credentials: "same-origin" };
  if (body !== undefined) {
    opts.method = "POST";
    opts.headers = { "Content-Type": "application/json" };
    opts.body = JSON.stringify(body);
  }
  let r;
  try { r = await fetch(path, opts); } catch (e) {
    serverGone();
    throw new Error("the viewer's server has stopped (or cannot be reached)");
  }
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

function or(parts) { return parts.length === 1 ? parts[0] : { OR: parts }; }

function regexEscape(text) { return String(text).replace(/[\\^$.|?*+()[\]{}\/-]/g, "\\$&"); }

// Relations a row of the filter panel may use: on texts, and on numbers and times.
const TEXT_RELATIONS = ["is", "contains", "begins with", "ends with", "regex"];
const COMPARE_RELATIONS = ["is", "is not", "<", "<=", ">", ">="];

function compares(field) { const f = S.fields[field]; return !!(f && f.filter && f.filter.split(" ").includes("==")); }

function relationsOf(field) { return compares(field) ? COMPARE_RELATIONS : TEXT_RELATIONS; }

function filterableFields() { return S.info.fields.filter(f => f.filter).map(f => f.name); }

function typedValue(field, value) {
  const f = S.fields[field];
  if (f && f.type === "int" && /^\s*-?(0x[0-9a-f]+|\d+)\s*$/i.test(String(value))) return Number(value);
  if (f && f.type.startsWith("bool") && /^(true|false)$/i.test(String(value))) return /^true$/i.test(String(value));
  return value;
}

// The filter leaf of one panel row (a row from a click on a process or a summary carries its own tree).
function ruleLeaf(r) {
  if (r.tree !== undefined) return r.tree;
  const v = typedValue(r.field, r.value);
  if (compares(r.field)) {
    const op = { "is": "==", "is not": "!=" }[r.rel] || r.rel;
    return [r.field, op, v];
  }
  const text = String(r.value);
  const name = r.field === "detail" ? "detail_text" : r.field;  // the detail as the grid shows it, not its JSON
  const pattern = { "is": `^${regexEscape(text)}$`, "contains": regexEscape(text), "begins with": `^${regexEscape(text)}`,
    "ends with": `${regexEscape(text)}$`, "regex": text }[r.rel];
  return [name, "regex", pattern === undefined ? text : pattern];
}

// Includes on the same field OR together (either process), excludes AND
// (neither), and different fields AND (this process and that operation).
function rulesTree(rules) {
  const groups = new Map();
  const excludes = [];
  for (const r of rules) {
    if (!r.enabled) continue;
    if (r.action === "exclude") excludes.push({ NOT: ruleLeaf(r) });
    else {
      if (!groups.has(r.field)) groups.set(r.field, []);
      groups.get(r.field).push(ruleLeaf(r));
    }
  }
  return and(...[...groups.values()].map(or), ...excludes);
}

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

function where() { return and(rulesTree(S.rules), quickTree(), windowTree()); }

function ruleLabel(r) {
  const title = S.fields[r.field] ? S.fields[r.field].title : r.field;
  return r.tree !== undefined ? `${title}: ${r.label || JSON.stringify(r.tree)}` : `${title} ${r.rel} ${r.value}`;
}

function sameRule(a, b) {
  return a.field === b.field && a.action === b.action && JSON.stringify(ruleLeaf(a)) === JSON.stringify(ruleLeaf(b));
}

function addRule(rule) {
  rule = { enabled: true, action: "include", rel: "is", value: "", ...rule };
  const old = S.rules.find(r => sameRule(r, rule));
  if (old) old.enabled = true; else S.rules.push(rule);
  drawRules();
  refresh();
}

// A panel row for this value of this field, or null when the field cannot be filtered on.
function ruleFor(field, value, action) {
  const f = S.fields[field];
  if (!f || !f.filter || value === undefined || value === null || typeof value === "object") return null;
  return { field, rel: "is", value: String(value), action };
}

function drawRules() {
  const box = $("rules");
  clear(box);
  const fields = filterableFields();
  S.rules.forEach((r, k) => {
    const on = el("input", { title: "Use this row" });
    on.type = "checkbox";
    on.checked = r.enabled;
    on.addEventListener("change", () => { r.enabled = on.checked; refresh(); });
    const action = el("select", { cls: "r-action" }, el("option", { text: "Include" }), el("option", { text: "Exclude" }));
    action.value = r.action === "exclude" ? "Exclude" : "Include";
    action.addEventListener("change", () => { r.action = action.value.toLowerCase(); refresh(); });
    const tr = el("tr", { cls: r.enabled ? "" : "off", data: { rule: k } });
    tr.appendChild(el("td", null, on));
    tr.appendChild(el("td", null, action));
    if (r.tree !== undefined) {
      const td = el("td", { cls: "r-tree", text: ruleLabel(r), title: JSON.stringify(r.tree) });
      td.colSpan = 3;
      tr.appendChild(td);
    } else {
      const field = el("select", { cls: "r-field" }, ...fields.map(n => el("option", { text: S.fields[n].title, data: { name: n } })));
      field.selectedIndex = Math.max(0, fields.indexOf(r.field));
      const rel = el("select", { cls: "r-rel" }, ...relationsOf(r.field).map(x => el("option", { text: x })));
      rel.value = relationsOf(r.field).includes(r.rel) ? r.rel : "is";
      const value = el("input", { cls: "r-value" });
      value.value = r.value;
      field.addEventListener("change", () => { r.field = fields[field.selectedIndex]; if (!relationsOf(r.field).includes(r.rel)) r.rel = "is"; drawRules(); refresh(); });
      rel.addEventListener("change", () => { r.rel = rel.value; refresh(); });
      const requery = debounce(refresh, 400);
      value.addEventListener("input", () => { r.value = value.value; requery(); });
      tr.appendChild(el("td", null, field));
      tr.appendChild(el("td", null, rel));
      tr.appendChild(el("td", null, value));
    }
    tr.appendChild(el("td", null, el("button", { cls: "r-remove", text: "×", title: "Remove this row", on: { click: () => { S.rules.splice(k, 1); drawRules(); refresh(); } } })));
    box.appendChild(tr);
  });
  $("filter-json").value = JSON.stringify(where(), null, 2);
}

// Says why the view is empty: which rows leave nothing, alone or with the rest.
let whyAsked = 0;
async function explainEmpty() {
  const box = $("why");
  const asked = ++whyAsked;
  clear(box);
  if (S.matched !== 0 || S.total === 0) return;
  const parts = [];
  S.rules.forEach((r, k) => { if (r.enabled) parts.push({ label: (r.action === "exclude" ? "Exclude " : "Include ") + ruleLabel(r), rule: k }); });
  for (const [f, v] of Object.entries(S.quick)) if (v) parts.push({ label: `${S.fields[f].title} quick field ${v}`, quick: f });
  if (S.from || S.to) parts.push({ label: `Time window ${S.from || "…"} to ${S.to || "…"}`, window: true });
  if (!parts.length) return;
  const without = p => {
    const rules = S.rules.filter((r, k) => k !== p.rule);
    const quick = { ...S.quick };
    if (p.quick) delete quick[p.quick];
    const saved = [S.quick, S.from, S.to];
    S.quick = quick;
    if (p.window) { S.from = ""; S.to = ""; }
    const tree = and(rulesTree(rules), quickTree(), windowTree());
    [S.quick, S.from, S.to] = saved;
    return tree;
  };
  const alone = p => {
    if (p.rule !== undefined) return rulesTree([{ ...S.rules[p.rule], enabled: true }]);
    if (p.quick) return [p.quick, "regex", S.quick[p.quick]];
    return windowTree();
  };
  const trees = parts.slice(0, 16).flatMap(p => [alone(p), without(p)]);
  let a;
  try { a = await api("api/counts", { trees }); } catch (e) { return; }
  if (asked !== whyAsked) return;
  box.appendChild(el("p", { cls: "why-head", text: "No event matches every row. What each row does:" }));
  parts.slice(0, 16).forEach((p, k) => {
    const own = a.counts[2 * k];
    const rest = a.counts[2 * k + 1];
    const why = own === 0 ? "matches no event by itself" : (rest > 0 ? `without it, ${rest.toLocaleString("en-US")} events match` : `matches ${own.toLocaleString("en-US")} events by itself`);
    box.appendChild(el("div", { cls: own === 0 || rest > 0 ? "why-row culprit" : "why-row", text: `${p.label}: ${why}` }));
  });
}

function filterState() { return { rules: S.rules, quick: S.quick, from: S.from, to: S.to }; }

function setFilterState(state) {
  S.rules = (state.rules || []).map(r => ({ ...r }));
  S.quick = { ...(state.quick || {}) };
  S.from = state.from || "";
  S.to = state.to || "";
  for (const input of document.querySelectorAll("input.quick")) input.value = S.quick[input.dataset.field] || "";
  $("t-from").value = S.from;
  $("t-to").value = S.to;
  drawRules();
  refresh();
}

function drawSaved() {
  const list = $("saved-list");
  clear(list);
  list.appendChild(el("option", { text: "(saved filters)" }));
  for (const name of Object.keys(S.saved).sort()) list.appendChild(el("option", { text: name, data: { name } }));
}

function filterPanelEvents() {
  $("rule-add").addEventListener("click", () => {
    S.rules.push({ field: "process_name", rel: "contains", value: "", action: "include", enabled: true });
    drawRules();
    const values = document.querySelectorAll("#rules .r-value");
    if (values.length) values[values.length - 1].focus();
  });
  $("saved-save").addEventListener("click", () => {
    const name = $("saved-name").value.trim();
    if (!name) { showError("give the filter a name to save it under"); return; }
    S.saved[name] = JSON.parse(JSON.stringify(filterState()));
    remember("filters", S.saved);
    drawSaved();
    $("saved-list").value = name;
  });
  $("saved-load").addEventListener("click", () => {
    const o = $("saved-list").selectedOptions[0];
    if (o && o.dataset.name !== undefined) setFilterState(S.saved[o.dataset.name]);
  });
  $("saved-delete").addEventListener("click", () => {
    const o = $("saved-list").selectedOptions[0];
    if (!o || o.dataset.name === undefined) return;
    delete S.saved[o.dataset.name];
    remember("filters", S.saved);
    drawSaved();
  });
  $("filter-apply").addEventListener("click", () => {
    let tree;
    try { tree = JSON.parse($("filter-json").value || "null"); } catch (e) { showError(`the filter is not valid JSON: ${e.message}`); return; }
    setFilterState({ rules: tree === null ? [] : [{ field: "tree", tree, label: "", action: "include", enabled: true }] });
  });
}

// ------------------------------------------------------------------ remembered settings

const rememberTimers = {};
function remember(key, value) {
  clearTimeout(rememberTimers[key]);
  rememberTimers[key] = setTimeout(() => { api("api/settings", { key, value }).catch(e => showError(e.message)); }, 200);
}

// ------------------------------------------------------------------ highlight rules

function rowMatches(rule, row) {
  if (!rule.enabled || row.error !== undefined) return false;
  const v = rule.field === "time_of_day" ? row.time_of_day : filterValue(rule.field, row);
  if (v === undefined || v === null) return false;
  const text = typeof v === "object" ? cellText(rule.field, row) : String(v);
  const want = String(rule.value);
  if (compares(rule.field) && rule.field !== "timestamp" && typeof v === "number") {
    const n = Number(typedValue(rule.field, want));
    return { "is": v === n, "is not": v !== n, "<": v < n, "<=": v <= n, ">": v > n, ">=": v >= n }[rule.rel] || false;
  }
  const a = text.toLowerCase();
  const b = want.toLowerCase();
  switch (rule.rel) {
    case "is": return a === b;
    case "is not": return a !== b;
    case "contains": return a.includes(b);
    case "begins with": return a.startsWith(b);
    case "ends with": return a.endsWith(b);
    case "regex": try { return new RegExp(want, "i").test(text); } catch (e) { return false; }
    default: return a === b;
  }
}

function highlightOf(row) {
  for (const h of S.highlights) if (rowMatches(h, row)) return h.color;
  return null;
}

function drawHighlights() {
  const box = $("highlights");
  clear(box);
  const fields = S.info.fields.filter(f => f.name !== "stacktrace" && f.name !== "stack").map(f => f.name);
  S.highlights.forEach((h, k) => {
    const on = el("input");
    on.type = "checkbox";
    on.checked = h.enabled;
    const field = el("select", { cls: "h-field" }, ...fields.map(n => el("option", { text: S.fields[n].title })));
    field.selectedIndex = Math.max(0, fields.indexOf(h.field));
    const rel = el("select", { cls: "h-rel" }, ...[...new Set([...TEXT_RELATIONS, ...COMPARE_RELATIONS])].map(x => el("option", { text: x })));
    rel.value = h.rel;
    const value = el("input", { cls: "h-value" });
    value.value = h.value;
    const color = el("input", { cls: "h-color" });
    color.type = "color";
    color.value = h.color;
    const changed = () => {
      Object.assign(h, { enabled: on.checked, field: fields[field.selectedIndex], rel: rel.value, value: value.value, color: color.value });
      remember("highlights", S.highlights);
      render();
    };
    for (const x of [on, field, rel, color]) x.addEventListener("change", changed);
    value.addEventListener("input", changed);
    box.appendChild(el("tr", { data: { highlight: k } }, el("td", null, on), el("td", null, field), el("td", null, rel), el("td", null, value), el("td", null, color),
      el("td", null, el("button", { text: "×", title: "Remove this rule", on: { click: () => { S.highlights.splice(k, 1); remember("highlights", S.highlights); drawHighlights(); render(); } } }))));
  });
}

// ------------------------------------------------------------------ bookmarks

function isBookmarked(index) { return S.bookmarks.some(b => b.event_index === index); }

function toggleBookmark(row) {
  if (!row || row.error !== undefined) return;
  const k = S.bookmarks.findIndex(b => b.event_index === row.event_index);
  if (k >= 0) S.bookmarks.splice(k, 1);
  else {
    S.bookmarks.push({ event_index: row.event_index, time: row.timestamp || "", text: `${row.process_name || ""} ${row.operation || ""} ${row.path || ""}`.trim() });
    S.bookmarks.sort((a, b) => a.event_index - b.event_index);
  }
  remember("bookmarks", S.bookmarks);
  drawBookmarks();
  render();
}

function drawBookmarks() {
  const box = $("bookmark-list");
  clear(box);
  if (!S.bookmarks.length) { box.appendChild(el("p", { cls: "hint", text: "No bookmarks: Ctrl+B (or the menu) bookmarks the selected event." })); return; }
  const t = listTable(["Event", "Time", "Event text"], S.bookmarks.map(b => [b.event_index, (b.time || "").split("T")[1] || b.time, b.text]),
    k => gotoEvent(S.bookmarks[k].event_index, true));
  t.id = "bookmarks";
  box.appendChild(t);
}

function stepBookmark(dir) {
  if (!S.bookmarks.length) return;
  const row = S.rows.get(S.sel);
  const here = row ? row.event_index : -1;
  const list = S.bookmarks.map(b => b.event_index);
  const next = dir > 0 ? list.find(i => i > here) : [...list].reverse().find(i => i < here);
  if (next !== undefined) gotoEvent(next, true);
}
// ------------------------------------------------------------------ grid

function cellText(field, row) {
  if (row.error !== undefined) return field === "event_index" ? row.event_index : (field === "path" ? row.error : "");
  const v = row[field];
  if (v === undefined || v === null) return "";
  if (field === "detail" && typeof row.detail_text === "string") return row.detail_text;
  if (field === "detail" && typeof v === "object") return Object.entries(v).map(([k, x]) => `${k}: ${x}`).join(", ");
  if (Array.isArray(v)) return v.join(" ");
  return String(v);
}

// The value a filter row on this field compares with this row's: the Detail as shown (the server's
// detail_text, the text the filter's detail_text field matches), and a network path with its
// addresses and ports as numbers (the filter sees those, where the grid shows host and port names).
function filterValue(field, row) {
  if (field === "detail") return row.detail_text;
  if (field === "path" && row.path_matched !== undefined) return row.path_matched;
  return row[field];
}

const GIVEN_WIDTHS = { time_of_day: 126, process_name: 120, pid: 54, operation: 120, result: 110, timestamp: 200, event_index: 76, tid: 54 };
const ELASTIC = ["path", "detail"];   // these share the room the others leave, until a person sets their width

function widthOf(field) {
  if (S.widths[field]) return S.widths[field];
  if (GIVEN_WIDTHS[field]) return GIVEN_WIDTHS[field];
  if (!ELASTIC.includes(field)) return 140;
  const room = $("grid").clientWidth - 2;
  let fixed = 0;
  let elastic = 0;
  for (const f of S.columns) {
    if (ELASTIC.includes(f) && !S.widths[f]) elastic += 1;
    else fixed += S.widths[f] || GIVEN_WIDTHS[f] || 140;
  }
  return Math.max(160, Math.floor((room - fixed) / Math.max(1, elastic)));
}

const SORT_NOTE = "Events are shown in the order of the log, which is the order of time: a view of millions of events is not re-sorted by other columns.";

function buildHead() {
  const head = $("grid-head");
  clear(head);
  let width = 0;
  S.columns.forEach((f, k) => {
    const w = widthOf(f);
    width += w;
    const meaning = S.fields[f] ? S.fields[f].meaning : "";
    const h = el("div", { cls: "hcell", title: `${meaning}\n\nDrag to move the column, drag its right edge to resize it.\n${SORT_NOTE}`, data: { field: f, col: k } },
      el("span", { text: S.fields[f] ? S.fields[f].title : f }), el("span", { cls: "grip", data: { field: f } }));
    h.style.width = w + "px";
    if (k === S.col) h.classList.add("cur");
    head.appendChild(h);
  });
  head.style.width = width + "px";
  $("grid-layer").style.width = width + "px";
}

function headEvents() {
  const head = $("grid-head");
  head.addEventListener("mousedown", ev => {
    const grip = ev.target.closest(".grip");
    const cell = ev.target.closest(".hcell");
    if (!cell) return;
    ev.preventDefault();
    const field = cell.dataset.field;
    const x0 = ev.clientX;
    if (grip) {
      const w0 = widthOf(field);
      const move = e => { S.widths[field] = Math.max(40, Math.round(w0 + e.clientX - x0)); buildHead(); render(); };
      const up = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", up); remember("widths", S.widths); };
      window.addEventListener("mousemove", move);
      window.addEventListener("mouseup", up);
      return;
    }
    // Dragging a header moves its column to where it is dropped.
    const up = e => {
      window.removeEventListener("mouseup", up);
      if (Math.abs(e.clientX - x0) < 5) return;
      const target = document.elementFromPoint(e.clientX, head.getBoundingClientRect().top + 5);
      const over = target && target.closest(".hcell");
      if (!over || over.dataset.field === field) return;
      const from = S.columns.indexOf(field);
      S.columns.splice(from, 1);
      const to = S.columns.indexOf(over.dataset.field);
      S.columns.splice(e.clientX - x0 > 0 ? to + 1 : to, 0, field);
      columnsChanged();
    };
    window.addEventListener("mouseup", up);
  });
}

function columnsChanged() {
  S.col = Math.min(S.col, S.columns.length - 1);
  remember("columns", S.columns);
  buildHead();
  S.rows = new Map();
  render();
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
  if (S.matched === 0 && S.total > 0 && S.generation > 0) {
    layer.appendChild(el("div", { cls: "empty", text: "No event matches the filter. " },
      el("button", { text: "Why?", on: { click: () => showTab("filter") } })));
    return;
  }
  const n = visibleRows() + 1;
  let missing = false;
  for (let p = S.top; p < Math.min(S.matched, S.top + n); p++) {
    const row = S.rows.get(p);
    if (!row) missing = true;
    let cls = "row";
    if (p === S.sel) cls += " sel";
    else if (S.picked.has(p)) cls += " picked";
    if (row && row.error !== undefined) cls += " bad";
    if (row && isBookmarked(row.event_index)) cls += " bm";
    const r = el("div", { cls, data: { pos: p } });
    if (row) {
      r.dataset.index = row.event_index;
      const color = highlightOf(row);
      if (color && p !== S.sel) { r.style.background = color; r.dataset.highlight = color; }
    }
    S.columns.forEach((f, k) => {
      const text = row ? cellText(f, row) : "…";
      let ccls = "cell";
      if (f === "result" && row && row.error === undefined && text !== "SUCCESS") ccls += " fail";  // as the terminal's tables mark them
      if (p === S.sel && k === S.col) ccls += " cur";
      const c = el("div", { cls: ccls, text, title: text.length > 40 ? text : null, data: { field: f } });
      c.style.width = widthOf(f) + "px";
      r.appendChild(c);
    });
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
  api("api/rows", { where: where(), start, count: WINDOW, fields: coreColumns() }).then(answer => {
    if (ask.generation !== S.generation) return;
    if (S.pending === ask) S.pending = null;
    takeRows(answer);
    render();
  }).catch(e => { if (S.pending === ask) S.pending = null; showError(e.message); });
}

function coreColumns() {
  // timestamp comes always (the time menu items need it), event_class for the menus, and what highlights look at.
  const cols = new Set(S.columns);
  for (const f of ["timestamp", "event_class", "process_name", "operation", "path"]) cols.add(f);
  for (const h of S.highlights) if (h.enabled && S.fields[h.field] && h.field !== "stack") cols.add(h.field);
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

// Runs the filter again. The selected event stays selected, at the same
// place on the screen, when it still matches; else the nearest match after
// it is selected.
async function refresh() {
  S.generation += 1;
  const generation = S.generation;
  $("filter-json").value = JSON.stringify(where(), null, 2);
  for (const tr of document.querySelectorAll("#rules tr")) tr.classList.toggle("off", !S.rules[Number(tr.dataset.rule)] || !S.rules[Number(tr.dataset.rule)].enabled);
  showError("");
  const before = S.rows.get(S.sel);
  const keep = before && before.error === undefined ? before.event_index : null;
  const offset = Math.max(0, S.sel - S.top);
  try {
    let pos = 0;
    if (keep !== null) {
      const a = await api("api/locate", { where: where(), event_index: keep });
      if (generation !== S.generation) return;
      pos = Math.min(a.position, Math.max(0, a.matched - 1));
    }
    const top = Math.max(0, pos - offset);
    const start = Math.max(0, Math.min(top, pos - Math.floor(WINDOW / 2)));
    const answer = await api("api/rows", { where: where(), start, count: WINDOW, fields: coreColumns() });
    if (generation !== S.generation) return;
    S.rows = new Map();
    S.pending = null;
    S.picked = new Set();
    takeRows(answer);
    S.sel = S.matched ? pos : -1;
    layout();
    scrollToTop(top);
    const row = S.rows.get(S.sel);
    if (row && row.event_index !== keep) showProperties(row.event_index);
  } catch (e) {
    if (generation === S.generation) showError(e.message);
  }
  explainEmpty();
  loadTimeline();
}

function select(pos, extend) {
  if (S.matched === 0) return;
  pos = Math.max(0, Math.min(pos, S.matched - 1));
  if (extend === "range" && S.sel >= 0) {
    const [a, b] = [Math.min(S.sel, pos), Math.max(S.sel, pos)];
    if (b - a < 10000) for (let p = a; p <= b; p++) S.picked.add(p);
  } else if (extend === "toggle" && S.sel >= 0) {
    S.picked.add(S.sel);
    if (S.picked.has(pos)) S.picked.delete(pos);
  } else {
    S.picked = new Set();
  }
  S.sel = pos;
  const n = visibleRows();
  if (pos < S.top) scrollToTop(pos);
  else if (pos >= S.top + n) scrollToTop(pos - n + 1);
  else render();
  const row = S.rows.get(pos);
  if (row) showProperties(row.event_index);
  else {
    api("api/rows", { where: where(), start: pos, count: 1, fields: coreColumns() })
      .then(a => { if (a.rows.length) showProperties(a.rows[0].event_index); }).catch(e => showError(e.message));
  }
}

function moveColumn(dir) {
  S.col = Math.max(0, Math.min(S.columns.length - 1, S.col + dir));
  buildHead();
  render();
  // keep the current column in view
  const cell = document.querySelector(".row.sel .cell.cur");
  if (cell) cell.scrollIntoView({ block: "nearest", inline: "nearest" });
}

function onKey(ev) {
  const n = visibleRows();
  const moves = { ArrowDown: S.sel + 1, ArrowUp: S.sel - 1, PageDown: S.sel + n, PageUp: S.sel - n, Home: 0, End: S.matched - 1 };
  if (ev.key in moves && !ev.ctrlKey && !ev.altKey) {
    ev.preventDefault();
    select(moves[ev.key], ev.shiftKey ? "range" : null);
    return;
  }
  if (ev.target !== $("grid")) return;
  const ctrl = ev.ctrlKey || ev.metaKey;
  const row = S.rows.get(S.sel);
  const field = S.columns[S.col];
  if (ev.key === "ArrowLeft" || ev.key === "ArrowRight") { ev.preventDefault(); moveColumn(ev.key === "ArrowLeft" ? -1 : 1); }
  else if (ctrl && (ev.key === "c" || ev.key === "C")) { ev.preventDefault(); if (ev.shiftKey) copyRows(); else copyCell(row, field); }
  else if (ctrl && (ev.key === "b" || ev.key === "B")) { ev.preventDefault(); toggleBookmark(row); }
  else if (!ctrl && (ev.key === "i" || ev.key === "x") && row) {
    ev.preventDefault();
    const rule = ruleFor(field, filterValue(field, row), ev.key === "i" ? "include" : "exclude");
    if (rule) addRule(rule); else showError(`${S.fields[field] ? S.fields[field].title : field} cannot be filtered on`);
  }
  else if (ev.key === "ContextMenu" || (ev.shiftKey && ev.key === "F10")) {
    ev.preventDefault();
    const cell = document.querySelector(".row.sel .cell.cur") || document.querySelector(".row.sel .cell");
    if (cell) { const r = cell.getBoundingClientRect(); openMenuAt(cell, r.left + 10, r.bottom); }
  }
  else if (ev.key === "F2" || (!ctrl && ev.key === "n")) { ev.preventDefault(); stepBookmark(ev.shiftKey ? -1 : 1); }
}

async function gotoEvent(index, exact) {
  try {
    const a = await api("api/locate", { where: where(), event_index: index });
    if (a.position >= a.matched) { showError(`no matching event at or after #${index}`); return; }
    showError("");
    select(a.position);
    if (exact) {
      const got = await api("api/rows", { where: where(), start: a.position, count: 1, fields: ["event_index"] });
      if (got.rows.length && got.rows[0].event_index !== index) showError(`event #${index} is not in the filtered view: the next one that is, is selected`);
    }
    $("grid").focus();
  } catch (e) { showError(e.message); }
}

// ------------------------------------------------------------------ find

async function find(backwards) {
  const text = $("find").value;
  if (!text) { $("find").focus(); return; }
  const status = $("find-status");
  status.textContent = "Finding…";
  try {
    const a = await api("api/find", { where: where(), text, position: S.sel, backwards: !!backwards });
    if (a.position < 0) { status.textContent = backwards ? "No more before" : "No more after"; return; }
    status.textContent = `#${a.event_index.toLocaleString("en-US")}`;
    S.findText = text;
    select(a.position);
  } catch (e) { status.textContent = ""; showError(e.message); }
}

// ------------------------------------------------------------------ copy and export

async function copyText(text) {
  try { await navigator.clipboard.writeText(text); }
  catch (e) {
    const area = el("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    $("grid").focus();
  }
  $("count").dataset.copied = String(text.length);
}

function copyCell(row, field) { if (row) copyText(cellText(field, row)); }

function rowLine(row) { return S.columns.map(f => cellText(f, row).replace(/[\t\n\r]/g, " ")).join("\t"); }

// The selected rows (the current one and any picked with Shift or Ctrl) as tab-separated lines under a header.
async function copyRows() {
  const positions = [...new Set([S.sel, ...S.picked])].filter(p => p >= 0).sort((a, b) => a - b);
  if (!positions.length) return;
  const rows = [];
  for (const p of positions) {
    let row = S.rows.get(p);
    if (!row) {
      const a = await api("api/rows", { where: where(), start: p, count: 1, fields: coreColumns() });
      row = a.rows[0];
    }
    if (row) rows.push(rowLine(row));
  }
  const header = S.columns.map(f => S.fields[f] ? S.fields[f].title : f).join("\t");
  copyText([header, ...rows].join("\n") + "\n");
}

async function exportView(format) {
  closeMenu();
  $("export-menu").hidden = true;
  showError("");
  const status = $("count");
  status.dataset.exporting = "1";
  try {
    const r = await fetch("api/export", { method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ where: where(), format, fields: S.columns.filter(f => f !== "stack" || format === "jsonl") }) })
      .catch(() => { serverGone(); throw new Error("the viewer's server has stopped (or cannot be reached)"); });
    if (!r.ok) { const a = await r.json().catch(() => ({})); throw new Error(a.error || `HTTP ${r.status}`); }
    const name = (/filename="([^"]+)"/.exec(r.headers.get("Content-Disposition") || "") || [])[1] || `events.${format}`;
    const url = URL.createObjectURL(await r.blob());
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) { showError(e.message); }
  delete status.dataset.exporting;
}

// ------------------------------------------------------------------ context menu

function openMenu(ev) {
  const cell = ev.target.closest(".cell");
  if (!cell) return;
  ev.preventDefault();
  openMenuAt(cell, ev.clientX, ev.clientY);
}

function openMenuAt(cell, x, y) {
  const rowEl = cell.closest(".row");
  const pos = Number(rowEl.dataset.pos);
  const row = S.rows.get(pos);
  if (!row || row.error !== undefined) return;
  if (pos !== S.sel) select(pos);
  const field = cell.dataset.field;
  S.col = Math.max(0, S.columns.indexOf(field));
  const menu = $("menu");
  clear(menu);
  const item = (text, action) => menu.appendChild(el("div", { cls: action ? "item" : "off", text, on: action ? { click: () => { closeMenu(); action(); } } : {} }));
  if (field === "time_of_day" || field === "timestamp") {
    item(`Window from ${row.timestamp}`, () => { S.from = row.timestamp; $("t-from").value = S.from; refresh(); });
    item(`Window to ${row.timestamp}`, () => { S.to = row.timestamp; $("t-to").value = S.to; refresh(); });
  } else {
    const value = filterValue(field, row);
    const include = ruleFor(field, value, "include");
    const shown = field === "path" && row.path_matched !== undefined ? row.path_matched : cellText(field, row);
    const label = `${S.fields[field] ? S.fields[field].title : field} is ${shown}`;
    item(include ? `Include: ${label}` : `${label} (cannot be filtered on)`, include ? () => addRule(include) : null);
    if (include) item(`Exclude: ${label}`, () => addRule({ ...include, action: "exclude" }));
    if (include) item(`Highlight: ${label}`, () => { S.highlights.push({ ...include, color: "#fff3a8", enabled: true }); remember("highlights", S.highlights); drawHighlights(); render(); });
  }
  item("Copy cell", () => copyCell(row, field));
  item(S.picked.size ? `Copy ${new Set([S.sel, ...S.picked]).size} selected rows` : "Copy row", () => copyRows());
  item(isBookmarked(row.event_index) ? "Remove bookmark" : "Bookmark", () => toggleBookmark(row));
  item("Properties", () => { select(pos); showTab("properties"); });
  menu.hidden = false;
  menu.style.left = Math.min(x, window.innerWidth - 300) + "px";
  menu.style.top = Math.min(y, window.innerHeight - 200) + "px";
  const first = menu.querySelector(".item");
  if (first) first.classList.add("hot");
  menu.tabIndex = -1;
  menu.focus();
}

function menuKeys(ev) {
  const items = [...$("menu").querySelectorAll(".item")];
  if (!items.length) return;
  const at = items.findIndex(i => i.classList.contains("hot"));
  if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
    ev.preventDefault();
    const next = (at + (ev.key === "ArrowDown" ? 1 : -1) + items.length) % items.length;
    items.forEach((i, k) => i.classList.toggle("hot", k === next));
  } else if (ev.key === "Enter" && at >= 0) {
    ev.preventDefault();
    items[at].click();
    $("grid").focus();
  } else if (ev.key === "Escape") { closeMenu(); $("grid").focus(); }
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

// A process time as the log holds it, or null when unknown (a process still running has no end).
function knownTime(t) { return typeof t === "string" && /^\d{4}-\d\d-\d\dT/.test(t) ? t : null; }

let propsAsked = 0;
async function showProperties(index) {
  const asked = ++propsAsked;
  let a;
  try { a = await api("api/event", { event_index: index }); } catch (e) { showError(e.message); return; }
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
  stack.classList.add("stack");
  box.appendChild(stack);
  if (a.process) {
    const p = a.process;
    box.appendChild(el("h3", { text: "Process" }));
    const rows = [["Name", p.process_name], ["PID", p.pid], ["Parent PID", p.parent_pid], ["Command line", p.command_line],
      ["Image path", p.image_path], ["User", p.user], ["Integrity", p.integrity], ["Session", p.session]];
    if (knownTime(p.start_time)) rows.push(["Started", p.start_time]);
    rows.push(["Ended", knownTime(p.end_time) || "(still running when the log ended)"]);
    rows.push(["Company", p.company], ["Version", p.version], ["Description", p.description]);
    const pt = kvTable(rows);
    pt.id = "prop-process";
    box.appendChild(pt);
    box.appendChild(el("h3", { text: `Modules (${a.modules.length})` }));
    box.appendChild(listTable(["Path", "Base", "Size", "Version", "Company"], a.modules.map(m => [m.path, m.base_address, m.size, m.version, m.company])));
  }
}

// ------------------------------------------------------------------ processes

const collapsed = new Set();   // process indices whose children are hidden

async function includeProcess(p, children, action) {
  try {
    const a = await api("api/process_filter", { process_index: p.process_index, children });
    addRule({ field: "process", tree: a.where, label: `${p.process_name} (${p.pid})${children ? " and its children" : ""}`, action: action || "include" });
  } catch (e) { showError(e.message); }
}

async function loadProcesses() {
  const box = $("tab-processes");
  let a;
  try { a = await api("api/processes"); } catch (e) { showError(e.message); return; }
  clear(box);
  box.appendChild(el("p", { cls: "hint", text: "Click a process to include its events (several OR together); ▾ folds its children."
    + (a.counted ? "" : " Event counts come with the summary (Summary tab).") }));
  const list = a.processes;
  const hasChildren = list.map((p, k) => k + 1 < list.length && list[k + 1].depth > p.depth);
  let hideBelow = Infinity;
  list.forEach((p, k) => {
    if (p.depth > hideBelow) return;
    hideBelow = collapsed.has(p.process_index) ? p.depth : Infinity;
    const times = [knownTime(p.start_time) ? `started ${p.start_time}` : null, knownTime(p.end_time) ? `ended ${p.end_time}` : "still running when the log ended"].filter(Boolean).join(", ");
    const toggle = el("span", { cls: "fold", text: hasChildren[k] ? (collapsed.has(p.process_index) ? "▸" : "▾") : "" });
    if (hasChildren[k]) toggle.addEventListener("click", ev => {
      ev.stopPropagation();
      if (collapsed.has(p.process_index)) collapsed.delete(p.process_index); else collapsed.add(p.process_index);
      loadProcesses();
    });
    const family = el("button", { cls: "family", text: "+ children", title: "Include this process and every process it started, and theirs" });
    family.addEventListener("click", ev => { ev.stopPropagation(); includeProcess(p, true); });
    const line = el("div", { cls: "proc", title: `${p.command_line}\n${times}\n${p.user} (${p.integrity})`, data: { processIndex: p.process_index } },
      toggle, el("span", { cls: "pname", text: `${p.process_name} (${p.pid})` }),
      el("span", { cls: "n", text: p.events === null ? "" : `${p.events.toLocaleString("en-US")} events` }),
      hasChildren[k] ? family : null,
      el("span", { cls: "n", text: p.command_line }));
    line.style.paddingLeft = (4 + 14 * Math.min(p.depth, 20)) + "px";
    line.addEventListener("click", () => includeProcess(p, false));
    line.addEventListener("contextmenu", ev => {
      ev.preventDefault();
      const menu = $("menu");
      clear(menu);
      const item = (text, action) => menu.appendChild(el("div", { cls: "item", text, on: { click: () => { closeMenu(); action(); } } }));
      item(`Include ${p.process_name} (${p.pid})`, () => includeProcess(p, false));
      item(`Include ${p.process_name} (${p.pid}) and its children`, () => includeProcess(p, true));
      item(`Exclude ${p.process_name} (${p.pid})`, () => includeProcess(p, false, "exclude"));
      menu.hidden = false;
      menu.style.left = Math.min(ev.clientX, window.innerWidth - 300) + "px";
      menu.style.top = Math.min(ev.clientY, window.innerHeight - 100) + "px";
    });
    box.appendChild(line);
  });
}

// ------------------------------------------------------------------ summary

const SUMMARY_FIELDS = { process: "process", operation: "operation", result: "result", path: "path", file: "file", registry: "registry key", network: "network" };

let summaryTimer = null;
async function loadSummary() {
  const box = $("tab-summary");
  let a;
  try { a = await api("api/summary"); } catch (e) { showError(e.message); return; }
  clear(box);
  if (!a.finished) {
    box.appendChild(el("p", { cls: "hint", text: `Counting the whole log… ${a.seconds} s` }));
    clearTimeout(summaryTimer);
    summaryTimer = setTimeout(loadSummary, 1000);
    return;
  }
  if (a.error) box.appendChild(el("p", { cls: "error-text", text: a.error }));
  if (!a.tables) return;
  box.appendChild(el("p", { cls: "hint", text: `The whole log, counted in ${a.seconds} s. Click a row to include it (rows of one table OR together).` }));
  const titles = { process: "Processes", operation: "Operations", result: "Results", path: "Paths", file: "Files", registry: "Registry keys", network: "Network" };
  for (const [name, title] of Object.entries(titles)) {
    const rows = a.tables[name] || [];
    box.appendChild(el("h3", { text: title }));
    const t = listTable(["Value", "Events", ""], rows.map(r => [r.value, r.count.toLocaleString("en-US"), r.note]),
      k => { if (rows[k].filter) addRule({ field: SUMMARY_FIELDS[name], tree: rows[k].filter, label: String(rows[k].value), action: "include" }); });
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

// ------------------------------------------------------------------ time

// 100-ns ticks (a BigInt) of a shown timestamp YYYY-MM-DDThh:mm:ss.fffffff.
function ticksOf(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?$/.exec(text || "");
  if (!m) return null;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return BigInt(ms) * 10000n + BigInt((m[7] || "").padEnd(7, "0"));
}

function textOf(ticks) {
  const ms = ticks / 10000n;
  const d = new Date(Number(ms));
  const frac = (ticks % 10000000n).toString().padStart(7, "0");
  return d.toISOString().slice(0, 19) + "." + frac;
}

// A time as a person types it (a time of day, a full date and time, +90s) as the filter's text, read by the server as the command line reads it.
async function timeValue(text) {
  text = text.trim();
  if (!text) return "";
  return (await api("api/time", { text })).time;
}

async function setWindowEnd(which) {
  const box = $(which === "from" ? "t-from" : "t-to");
  try {
    const t = await timeValue(box.value);
    S[which] = t;
    box.value = t;
    refresh();
  } catch (e) { showError(e.message); }
}

async function gotoTime() {
  try {
    const a = await api("api/locate_time", { where: where(), text: $("goto-time").value });
    $("goto-time").value = a.time;
    if (a.position >= a.matched) { showError(`no matching event at or after ${a.time}`); return; }
    showError("");
    select(a.position);
    $("grid").focus();
  } catch (e) { showError(e.message); }
}

// ------------------------------------------------------------------ timeline

async function loadTimeline() {
  const generation = ++S.tlGeneration;
  try {
    const body = { where: and(rulesTree(S.rules), quickTree()), buckets: 100 };
    if (S.zoom) body.span = S.zoom;
    const a = await api("api/timeline", body);
    if (generation !== S.tlGeneration || a.superseded) return;
    S.timeline = a;
    $("tl-out").hidden = !S.zoom;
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
  canvas.dataset.first = t.edges[0];
  canvas.dataset.last = t.edges[n];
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
  let sel = S.drag ? [S.drag[0], S.drag[1]] : null;
  if (!sel && (S.from || S.to)) sel = [S.from ? xOfTime(S.from) : 0, S.to ? xOfTime(S.to) : w];
  if (sel) {
    ctx.fillStyle = "rgba(31, 42, 60, 0.18)";
    const a = Math.max(0, Math.min(sel[0], sel[1]));
    const b = Math.min(w, Math.max(sel[0], sel[1]));
    ctx.fillRect(a, 0, Math.max(1, b - a), h);
  }
}

function span() {
  const t = S.timeline;
  return [ticksOf(t.edges[0]), ticksOf(t.edges[t.edges.length - 1])];
}

// The time at a pixel of the timeline, to the 100 ns: a drag selects exactly the stretch it covers.
function timeAtX(x) {
  const canvas = $("timeline");
  const [a, b] = span();
  const f = Math.max(0, Math.min(1, x / canvas.clientWidth));
  return textOf(a + BigInt(Math.round(f * 1e9)) * (b - a) / 1000000000n);
}

function xOfTime(text) {
  const [a, b] = span();
  const t = ticksOf(text);
  if (t === null || b <= a) return 0;
  return Number((t - a) * 1000000n / (b - a)) / 1e6 * $("timeline").clientWidth;
}

function timelineX(ev) { return ev.clientX - $("timeline").getBoundingClientRect().left; }

function timelineEvents() {
  const canvas = $("timeline");
  canvas.addEventListener("mousedown", ev => {
    if (!S.timeline || !S.timeline.edges.length) return;
    const x = timelineX(ev);
    S.drag = [x, x];
    drawTimeline();
  });
  window.addEventListener("mousemove", ev => {
    if (!S.drag) return;
    S.drag[1] = Math.max(0, Math.min(canvas.clientWidth, timelineX(ev)));
    drawTimeline();
  });
  window.addEventListener("mouseup", () => {
    if (!S.drag) return;
    const [a, b] = [Math.min(...S.drag), Math.max(...S.drag)];
    S.drag = null;
    if (b - a < 2) { drawTimeline(); return; }
    S.from = timeAtX(a);
    S.to = timeAtX(b);
    $("t-from").value = S.from;
    $("t-to").value = S.to;
    refresh();
  });
  // The wheel zooms in on the time under the pointer, and out again.
  canvas.addEventListener("wheel", ev => {
    if (!S.timeline || !S.timeline.edges.length) return;
    ev.preventDefault();
    const [a, b] = span();
    const f = BigInt(Math.round(Math.max(0, Math.min(1, timelineX(ev) / canvas.clientWidth)) * 1000));
    const width = b - a;
    const next = ev.deltaY < 0 ? width / 2n : width * 2n;
    if (next < 1000n) return;
    const start = a + (width - next) * f / 1000n;
    zoomTo([textOf(start), textOf(start + next)]);
  }, { passive: false });
  canvas.addEventListener("mousemove", ev => {
    const t = S.timeline;
    if (!t || !t.edges.length) return;
    const n = t.edges.length - 1;
    const k = Math.max(0, Math.min(n - 1, Math.floor(timelineX(ev) / canvas.clientWidth * n)));
    const parts = Object.keys(t.classes).map(c => `${c}: ${t.classes[c][k]}`);
    canvas.title = `${t.edges[k]} – ${t.edges[k + 1]}\n${parts.join("\n")}\nDrag to set the time window, wheel to zoom.`;
  });
  $("tl-zoom").addEventListener("click", () => { if (S.from || S.to) zoomTo([S.from || S.info.span[0], S.to || S.info.span[1]]); });
  $("tl-out").addEventListener("click", () => zoomTo(null));
  const legend = $("legend");
  for (const [c, color] of Object.entries(CLASS_COLORS)) {
    const sw = el("span", { cls: "swatch" });
    sw.style.background = color;
    legend.appendChild(el("span", null, sw, el("span", { text: c })));
  }
  legend.appendChild(el("span", { cls: "hint", text: "Drag across the timeline to set the time window; the wheel zooms." }));
}

function zoomTo(range) {
  if (range && S.info.span && range[0] <= S.info.span[0] && range[1] >= S.info.span[1]) range = null;
  S.zoom = range;
  loadTimeline();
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
      columnsChanged();
    });
    box.appendChild(el("label", { title: f.meaning }, cb, el("span", { text: " " + f.title })));
  }
  box.appendChild(el("button", { text: "Default columns and widths", on: { click: () => { S.columns = S.info.default_fields.slice(); S.widths = {}; remember("widths", null); columnsChanged(); box.hidden = true; } } }));
  box.hidden = false;
}

function showTab(name) {
  for (const x of document.querySelectorAll("#tabs button")) x.classList.toggle("active", x.dataset.tab === name);
  for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.id === "tab-" + name);
  if (name === "summary") loadSummary();
  if (name === "processes") loadProcesses();
}
// ------------------------------------------------------------------ start

function debounce(f, ms) {
  let timer = null;
  return (...args) => { clearTimeout(timer); timer = setTimeout(() => f(...args), ms); };
}

async function loadSettings() {
  let a;
  try { a = await api("api/settings"); } catch (e) { showError(e.message); return; }
  const g = a.global || {};
  const known = new Set(S.info.fields.map(f => f.name));
  if (Array.isArray(g.columns) && g.columns.length && g.columns.every(c => known.has(c))) S.columns = g.columns.slice();
  if (g.widths && typeof g.widths === "object") for (const [f, w] of Object.entries(g.widths)) if (known.has(f) && Number.isFinite(w)) S.widths[f] = w;
  if (g.filters && typeof g.filters === "object") S.saved = g.filters;
  if (Array.isArray(g.highlights)) S.highlights = g.highlights;
  if (a.log && Array.isArray(a.log.bookmarks)) S.bookmarks = a.log.bookmarks;
}

async function start() {
  try { S.info = await api("api/info"); } catch (e) { showError(e.message); return; }
  for (const f of S.info.fields) S.fields[f.name] = f;
  S.total = S.info.total;
  S.columns = S.info.default_fields.slice();
  setUnsafeRanges(S.info.unsafe_ranges || []);
  await loadSettings();
  setText($("logname"), S.info.path);
  $("logname").title = visible(`${S.info.path}\n${Object.entries(S.info.system).map(([k, v]) => `${k}: ${v}`).join("\n")}`);
  document.title = visible(`${S.info.path.split(/[\\/]/).pop()} – nimbrel-reader`);
  buildHead();
  headEvents();
  drawRules();
  drawSaved();
  drawHighlights();
  drawBookmarks();
  filterPanelEvents();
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
    if (!r) return;
    const cell = ev.target.closest(".cell");
    if (cell) S.col = Math.max(0, S.columns.indexOf(cell.dataset.field));
    select(Number(r.dataset.pos), ev.shiftKey ? "range" : (ev.ctrlKey || ev.metaKey) ? "toggle" : null);
  });
  grid.addEventListener("contextmenu", openMenu);
  $("menu").addEventListener("keydown", menuKeys);
  document.addEventListener("click", ev => {
    if (!ev.target.closest("#menu")) closeMenu();
    if (!ev.target.closest("#export-menu") && !ev.target.closest("#export")) $("export-menu").hidden = true;
  });
  document.addEventListener("keydown", ev => {
    const ctrl = ev.ctrlKey || ev.metaKey;
    if (ev.key === "Escape") { closeMenu(); $("chooser").hidden = true; $("export-menu").hidden = true; }
    else if (ctrl && (ev.key === "f" || ev.key === "F")) { ev.preventDefault(); $("find").focus(); $("find").select(); }
    else if (ev.key === "F3") { ev.preventDefault(); find(ev.shiftKey); }
  });
  window.addEventListener("resize", () => { buildHead(); layout(); S.top = topFromScroll(); render(); drawTimeline(); });
  const requery = debounce(refresh, 350);
  for (const input of document.querySelectorAll("input.quick")) {
    input.addEventListener("input", () => { S.quick[input.dataset.field] = input.value; requery(); });
  }
  // Arrow keys in a text box of the bar move the grid's selection; Enter goes to the grid.
  for (const input of document.querySelectorAll("#bar input")) {
    input.addEventListener("keydown", ev => {
      if (["ArrowDown", "ArrowUp", "PageDown", "PageUp"].includes(ev.key)) onKey(ev);
      else if (ev.key === "Enter" && input.classList.contains("quick")) grid.focus();
    });
  }
  $("t-from").addEventListener("change", () => setWindowEnd("from"));
  $("t-to").addEventListener("change", () => setWindowEnd("to"));
  $("t-clear").addEventListener("click", () => { S.from = S.to = ""; $("t-from").value = $("t-to").value = ""; refresh(); });
  $("goto").addEventListener("keydown", ev => {
    if (ev.key === "Enter") {
      const n = Number($("goto").value.replace(/[,_\s]/g, ""));
      if (Number.isInteger(n) && n >= 0) gotoEvent(n); else showError("an event number is a whole number");
    }
  });
  $("goto-time").addEventListener("keydown", ev => { if (ev.key === "Enter") gotoTime(); });
  $("find").addEventListener("keydown", ev => { if (ev.key === "Enter") { ev.preventDefault(); find(ev.shiftKey); } });
  $("find-next").addEventListener("click", () => find(false));
  $("find-prev").addEventListener("click", () => find(true));
  $("columns").addEventListener("click", openChooser);
  $("export").addEventListener("click", () => { $("export-menu").hidden = !$("export-menu").hidden; });
  for (const b of document.querySelectorAll("#export-menu [data-format]")) b.addEventListener("click", () => exportView(b.dataset.format));
  $("reset").addEventListener("click", () => setFilterState({}));
  $("highlight-add").addEventListener("click", () => {
    S.highlights.push({ field: "result", rel: "is", value: "ACCESS DENIED", color: "#ffd6d6", enabled: true });
    remember("highlights", S.highlights);
    drawHighlights();
    render();
  });
  for (const b of document.querySelectorAll("#tabs button")) b.addEventListener("click", () => showTab(b.dataset.tab));
  timelineEvents();
  // A quiet page notices too when the server has gone.
  setInterval(() => { if (document.body.dataset.stopped !== "1") fetch("api/info", { method: "HEAD", credentials: "same-origin" }).catch(serverGone); }, 3000);
  await refresh();
  grid.focus();
  document.body.dataset.ready = "1";
}

start();
