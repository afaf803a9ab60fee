// The report page: reads the rows from the JSON in #report-data and draws
// every section from them. Names, paths and messages come from the files
// inspected: they are only ever set as text, never as markup. The function
// goes on in page_table.js, which the page embeds right after this file.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const rows = data.rows;
  // A row's fields as the data names them, and the format, which the data
  // leaves out (it is the path's extension), put in after the path.
  const fields = data.columns.slice();
  fields.splice(1, 0, "format");
  const field = name => fields.indexOf(name);
  const PATH = field("path"), STATUS = field("status"), FORMAT = field("format"), SIZE = field("size_bytes"),
    SECONDS = field("seconds"), VERTICES = field("vertices"), FACES = field("faces"),
    TEXTURES = field("texture_gpu_bytes"), CODES = field("codes"), PREVIEW = field("preview"), DETAILS = field("details");
  const ROW_HEIGHT = 24;
  const DETAIL_KEYS = data.detail_keys;  // a row's details by position, as the page's data names them
  for (const r of rows) {
    const name = r[PATH].slice(r[PATH].lastIndexOf("/") + 1), dot = name.lastIndexOf(".");
    r.splice(FORMAT, 0, dot < 0 ? "" : name.slice(dot + 1).toLowerCase());
  }
  // A row's details, by name.
  function detailsOf(r) {
    const d = {}, list = r[DETAILS] || [];
    DETAIL_KEYS.forEach((key, i) => { if (list[i] !== undefined && list[i] !== null) d[key] = list[i]; });
    return d;
  }
  const meta = data.meta || {};
  const warnings = meta.warnings || [];

  // Characters that turn the direction of the text around them: a name
  // holding one could pass for another ("x\u202Egpj.obj" shows as
  // "xjbo.jpg"), so each shows as its code instead.
  function visible(text) {
    return String(text).replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g,
      c => "\u2039U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + "\u203a");
  }
  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = visible(text);
    if (className) node.className = className;
    return node;
  }
  function byId(id) { return document.getElementById(id); }
  // A path that may be cut to fit: its folders give way first, with an
  // ellipsis, so that the file name stays in sight.
  function pathText(path, tag, className) {
    const box = el(tag || "span", null, "path" + (className ? " " + className : ""));
    const slash = path.lastIndexOf("/");
    box.appendChild(el("span", path.slice(0, slash + 1), "folder"));
    box.appendChild(el("span", path.slice(slash + 1), "name"));
    box.title = visible(path);
    return box;
  }
  function bytes(n) {
    if (n === null || n === undefined) return "";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + " " + units[i];
  }
  function number(n) { return n === null || n === undefined ? "" : n.toLocaleString("en-US"); }
  // Metres a unit, by the unit's name where it has a common one.
  const UNIT_NAMES = {1: "m", 0.1: "dm", 0.01: "cm", 0.001: "mm", 0.0254: "in", 0.3048: "ft", 1000: "km"};
  function unit(perUnit) {
    if (perUnit === null || perUnit === undefined) return "";
    return UNIT_NAMES[perUnit] || perUnit + " m";
  }
  function axes(up, front) {
    return [up ? up + " up" : "", front ? front + " front" : ""].filter(Boolean).join(", ");
  }
  function secs(n) { return n === null || n === undefined ? "" : n.toFixed(3); }

  // The sections above the table are drawn from the data's summary, which
  // counts every record, also those the table does not list. Seconds are
  // the inspection's, also for a record served from the cache, whose
  // lookup is counted apart.
  const summary = meta.summary;
  function drawSummary() {
    byId("summary").textContent = "tool " + (meta.tool || "?") + ", library " + (meta.library || "?") +
      "; made " + (meta.generated || "?") + "; " + number(summary.files) + " files, " + bytes(summary.size) + ", " +
      summary.seconds.toFixed(1) + " s of inspection" +
      (summary.cached ? "; " + number(summary.cached) + " served from the cache in " + summary.lookups.toFixed(1) +
        " s of lookups" : "") +
      (meta.stopped ? "; the run was stopped by " + meta.stopped : "") +
      (meta.passed_over ? "; " + number(meta.passed_over) + " records of another schema version left out" : "") +
      (meta.repeated ? "; " + number(meta.repeated) + " records of a path already shown left out" : "") +
      (meta.warnings_outside ? "; " + number(meta.warnings_outside) + " warnings past the page's " +
        number(warnings.length) + " messages given in their rows" : "") +
      memoryLimits();
  }

  // The workers' memory limits the records were made under.
  function memoryLimits() {
    const limits = meta.memory_limits || [];
    if (limits.length === 0) return "";
    return "; memory limit a worker: " + limits.map(([mib, files]) =>
      (mib === null ? "none" : number(mib) + " MiB") + (limits.length > 1 ? " (" + number(files) + " files)" : "")).join(", ");
  }

  function drawStatuses() {
    const box = byId("statuses");
    for (const [status, count] of summary.statuses) {
      const chip = el("span", status + " " + number(count), status === "ok" ? "ok" : "bad");
      chip.dataset.status = status;
      chip.dataset.count = String(count);
      chip.title = "show only these files in the table";
      chip.addEventListener("click", () => {
        const select = byId("filter-status");
        select.value = select.value === status ? "" : status;
        select.dispatchEvent(new Event("change"));
        byId("table").scrollIntoView({block: "nearest"});
      });
      box.appendChild(chip);
    }
  }

  function drawFormats() {
    const body = byId("formats").tBodies[0];
    for (const [format, files, ok, median, p95, size] of summary.formats) {
      const tr = document.createElement("tr");
      tr.dataset.format = format;
      tr.appendChild(el("td", format || "(none)"));
      tr.appendChild(el("td", number(files), "num"));
      tr.appendChild(el("td", (100 * ok / files).toFixed(1) + " %", "num"));
      tr.appendChild(el("td", secs(median), "num"));
      tr.appendChild(el("td", secs(p95), "num"));
      tr.appendChild(el("td", bytes(size), "num"));
      body.appendChild(tr);
    }
  }

  // The tools that wrote the files, the most files first, each with its
  // units and axes and how many files have each.
  function drawGenerators() {
    const body = byId("generators").tBodies[0];
    const most = Math.max(1, ...summary.generators.map(g => g[1]));
    for (const [name, files, units] of summary.generators) {
      const tr = document.createElement("tr");
      tr.dataset.generator = name === null ? "" : name;
      tr.appendChild(el("td", name === null ? "(none said)" : name));
      tr.appendChild(el("td", number(files), "num"));
      const share = el("td", null, "share");
      const bar = share.appendChild(el("span", null, "bar"));
      bar.style.width = (100 * files / most).toFixed(1) + "%";
      share.title = (100 * files / summary.files).toFixed(1) + " % of the files";
      tr.appendChild(share);
      tr.appendChild(el("td", units.map(([text, n]) => text + " (" + number(n) + ")").join("; ")));
      body.appendChild(tr);
    }
  }

  // A histogram on a log axis, as inline SVG; zeros get a bar of their own.
  // `counts`: the values' bins between the log10 of the smallest positive
  // value (`low`) and of the largest (`high`).
  function histogram(title, [values, zeros, low, high, counts], format) {
    const svgNs = "http://www.w3.org/2000/svg";
    const width = 320, height = 140;
    const figure = el("figure");
    const svg = document.createElementNS(svgNs, "svg");
    svg.setAttribute("width", width);
    svg.setAttribute("height", height);
    figure.appendChild(svg);
    const caption = el("figcaption", title + " (" + number(values) + " files, log scale)");
    figure.appendChild(caption);
    if (counts.length === 0) return figure;
    const all = zeros > 0 ? [zeros].concat(counts) : counts;
    const top = Math.max(...all);
    const barWidth = (width - 10) / all.length;
    all.forEach((count, i) => {
      const bar = document.createElementNS(svgNs, "rect");
      const h = count === 0 ? 0 : Math.max(1, (height - 30) * count / top);
      bar.setAttribute("x", 5 + i * barWidth);
      bar.setAttribute("y", height - 20 - h);
      bar.setAttribute("width", Math.max(1, barWidth - 1));
      bar.setAttribute("height", h);
      bar.setAttribute("fill", zeros > 0 && i === 0 ? "#9aa5b1" : "#4a78b0");
      const tip = document.createElementNS(svgNs, "title");
      tip.textContent = String(count);
      bar.appendChild(tip);
      svg.appendChild(bar);
    });
    const label = (x, text, anchor) => {
      const t = document.createElementNS(svgNs, "text");
      t.setAttribute("x", x);
      t.setAttribute("y", height - 5);
      t.setAttribute("font-size", "11");
      t.setAttribute("text-anchor", anchor);
      t.textContent = text;
      svg.appendChild(t);
    };
    label(5, (zeros > 0 ? "0, " : "") + format(Math.pow(10, low)), "start");
    label(width - 5, format(Math.pow(10, high)), "end");
    return figure;
  }

  function drawHistograms() {
    const box = byId("histograms");
    const [size, vertices, faces, seconds, textures] = summary.histograms;
    box.appendChild(histogram("file size", size, bytes));
    box.appendChild(histogram("vertices", vertices, v => number(Math.round(v))));
    box.appendChild(histogram("faces", faces, v => number(Math.round(v))));
    box.appendChild(histogram("seconds", seconds, v => v.toPrecision(2) + " s"));
    box.appendChild(histogram("texture GPU memory (estimated)", textures, bytes));
  }

  // A file named in a section: a click shows its details when the table
  // lists it (`row`, its place there; -1 when it does not).
  function fileItem(path, row) {
    const item = el("li");
    item.appendChild(pathText(path));
    if (row >= 0) item.addEventListener("click", () => showDetails(row));
    return item;
  }

  function drawTop(id, top, format) {
    const list = byId(id);
    for (const [path, value, row] of top) {
      const item = list.appendChild(fileItem(path, row));
      item.appendChild(document.createTextNode(" " + format(value)));
    }
  }

  function drawWarnings() {
    const box = byId("warnings");
    if (summary.codes.length === 0) box.appendChild(el("p", "none", "note"));
    for (const [code, files, first] of summary.codes) {
      const details = el("details");
      details.dataset.code = code;
      details.appendChild(el("summary", code + ": " + counted(files, "file")));
      const ul = el("ul");
      for (const path of first) ul.appendChild(el("li", path));
      if (files > first.length) ul.appendChild(el("li", "and " + number(files - first.length) + " more (filter the table by " + code + ")"));
      details.appendChild(ul);
      box.appendChild(details);
    }
  }

  // What is broken, and why: failures grouped by status and error, then
  // warnings by code and message, each group with its number of files and
  // its first files. Failures first, then errors, warnings and notes, the
  // most files first within each; the first kShownGroups in sight and the
  // rest a click away; the library's own messages folded by their code.
  const kShownGroups = 10;
  const LIBRARY_CODES = ["IMPORTER_ERROR", "IMPORTER_WARNING"];
  const SEVERITY_RANK = {failure: 0, error: 1, warning: 2, info: 3};
  function groupKind(title, kind) {
    if (kind === "failure") return {code: null, severity: "failure"};
    const found = /^([A-Z0-9_]+) \((error|warning|info)\): /.exec(title);
    return found ? {code: found[1], severity: found[2]} : {code: null, severity: "warning"};
  }
  function problemGroup([title, kind, files, first], severity) {
    const details = el("details", null, kind + " severity-" + severity);
    details.appendChild(el("summary", title + " \u2014 " + number(files) + (files === 1 ? " file" : " files")));
    const ul = el("ul");
    for (const [path, row] of first) ul.appendChild(fileItem(path, row));
    if (files > first.length) ul.appendChild(el("li", "and " + number(files - first.length) + " more"));
    details.appendChild(ul);
    return details;
  }
  // One fold for each library code: a button that shows its groups.
  function libraryFolds(groups) {
    const folds = [];
    for (const code of LIBRARY_CODES) {
      const mine = groups.filter(g => g.kind.code === code);
      if (mine.length === 0) continue;
      const files = mine.reduce((n, g) => n + g.group[2], 0);
      const fold = el("div", null, "fold");
      const body = el("div");
      body.hidden = true;
      for (const g of mine) body.appendChild(problemGroup(g.group, g.kind.severity));
      const button = el("button", "the library's own " + code + " messages: " + number(mine.length) +
        (mine.length === 1 ? " message, " : " messages, ") + number(files) + " times in files \u2014 show");
      button.type = "button";
      button.addEventListener("click", () => { body.hidden = !body.hidden; });
      fold.appendChild(button);
      fold.appendChild(body);
      folds.push(fold);
    }
    return folds;
  }
  function drawProblems() {
    const box = byId("problems-shown"), rest = byId("problems-rest"), more = byId("problems-more");
    if (summary.problems.length === 0) box.appendChild(el("p", "none", "note"));
    const groups = summary.problems.map((group, at) => ({group, at, kind: groupKind(group[0], group[1])}));
    const ours = groups.filter(g => !LIBRARY_CODES.includes(g.kind.code));
    ours.sort((a, b) => SEVERITY_RANK[a.kind.severity] - SEVERITY_RANK[b.kind.severity] || a.at - b.at);
    ours.forEach((g, i) => (i < kShownGroups ? box : rest).appendChild(problemGroup(g.group, g.kind.severity)));
    for (const fold of libraryFolds(groups)) rest.appendChild(fold);
    if (rest.childElementCount > 0) {
      more.hidden = false;
      const hidden = Math.max(0, ours.length - kShownGroups), library = groups.length > ours.length;
      more.textContent = "show " + (hidden > 0 ? "the other " + counted(hidden, "message") : "") +
        (hidden > 0 && library ? " and " : "") + (library ? "the library's own messages" : "");
      more.addEventListener("click", () => { rest.hidden = !rest.hidden; });
    }
    const others = summary.problem_groups - summary.problems.length;
    if (others > 0) rest.appendChild(el("p", "and " + number(others) + " other messages, each of fewer files", "note"));
    // Past the messages told apart, a file's others are counted, not named.
    const untold = summary.problem_files_untold || 0;
    if (untold > 0)
      rest.appendChild(el("p", "and " + number(untold) + " more messages of files, past the first " +
        number(summary.problem_groups) + " told apart", "note"));
  }

  // Missing textures: a row for each model and texture, with the number of
  // the model's materials that name it; up to a thousand rows, and a note
  // of exactly what is left out.
  function drawMissing() {
    const table = byId("missing");
    const missing = summary.missing;
    const folders = new Map();
    for (const row of missing.rows) {
      const folder = row[0].slice(0, row[0].lastIndexOf("/") + 1);
      if (!folders.has(folder)) folders.set(folder, []);
      folders.get(folder).push(row);
    }
    // A folder's line, then its rows, shown when the line is clicked.
    for (const [folder, rows] of folders) {
      const body = table.createTBody();
      const line = body.insertRow();
      line.className = "folder";
      const cell = el("td", (folder || "./") + " \u2014 " + counted(rows.length, "missing texture") + " in " +
        counted(new Set(rows.map(r => r[0])).size, "model"));
      cell.colSpan = 3;
      line.appendChild(cell);
      for (const [path, texture, materials] of rows) {
        const tr = body.insertRow();
        tr.className = "texture";
        tr.hidden = true;
        tr.appendChild(el("td", path));
        tr.appendChild(el("td", texture));
        tr.appendChild(el("td", number(materials), "num"));
      }
      line.addEventListener("click", () => { for (const tr of body.querySelectorAll("tr.texture")) tr.hidden = !tr.hidden; });
    }
    const total = missing.total, files = missing.files, filesLeft = missing.files_left;
    const left = total - missing.rows.length - missing.unlisted;
    const notes = [number(total) + " missing " + (total === 1 ? "texture" : "textures") + " in " + number(files) +
      (files === 1 ? " file" : " files")];
    if (left > 0) notes.push("not listed here, past the first " + number(1000) + " rows: " + number(left) +
      " in " + number(filesLeft) + (filesLeft === 1 ? " file" : " files") + " (filter the table by TEXTURE_FILE_MISSING)");
    if (missing.unlisted > 0) notes.push(number(missing.unlisted) + " more in files naming over 1,000 missing textures each are not in the data");
    byId("missing-more").textContent = total === 0 ? "none" : notes.join("; ");
  }

  // Duplicates: for each kind its groups and their waste, then the groups
  // that waste the most, each with its first files, their formats and sizes.
  function drawDuplicates() {
    const duplicates = summary.duplicates;
    const body = byId("duplicate-kinds").tBodies[0];
    for (const [kind, groups, wasted] of duplicates.kinds) {
      const tr = document.createElement("tr");
      tr.appendChild(el("td", kind));
      tr.appendChild(el("td", number(groups), "num"));
      tr.appendChild(el("td", bytes(wasted), "num"));
      body.appendChild(tr);
    }
    const box = byId("duplicates");
    if (duplicates.groups.length === 0) box.appendChild(el("p", "none", "note"));
    for (const [kind, hash, count, wasted, first] of duplicates.groups) {
      const details = el("details");
      details.dataset.kind = kind;
      details.dataset.hash = hash;
      const formats = [...new Set(first.map(f => f[2]))].join(", ");
      details.appendChild(el("summary", "same " + kind + ": " + number(count) + " files (" + formats + "), " +
        bytes(wasted) + " wasted"));
      const ul = el("ul");
      for (const [path, row, format, size] of first) {
        const item = ul.appendChild(fileItem(path, row));
        item.appendChild(document.createTextNode(" " + bytes(size)));
      }
      if (count > first.length) ul.appendChild(el("li", "and " + number(count - first.length) + " more"));
      details.appendChild(ul);
      box.appendChild(details);
    }
    const others = duplicates.kinds.reduce((n, k) => n + k[1], 0) - duplicates.groups.length;
    if (others > 0) box.appendChild(el("p", "and " + number(others) + " other groups, each wasting less", "note"));
  }

  // A row's geometry: its scene's figures by name, as the data names them;
  // null when its record has none (not measured).
  const GEOMETRY_FIGURES = data.geometry_figures || [];
  function geometryOf(r) {
    const t = detailsOf(r).t;
    if (!t) return null;
    const g = {};
    GEOMETRY_FIGURES.forEach((name, i) => { g[name] = t[i] === undefined ? null : t[i]; });
    return g;
  }
  // What a model can be, as the section counts it (a model may be several):
  // closed when every mesh is, the others when one mesh is; each with its
  // count in the data's summary.
  const isClosed = g => g.meshes > 0 && g.closed_meshes === g.meshes;
  const GEOMETRY_KINDS = [
    ["closed", "closed", isClosed],
    ["open", "open", g => g.open_meshes > 0],
    ["non-manifold", "non_manifold", g => g.non_manifold_meshes > 0],
    ["inside-out", "inside_out", g => g.inside_out_meshes > 0],
    ["inconsistent winding", "inconsistent", g => g.inconsistent_meshes > 0],
  ];
  function isGeometryKind(r, kind) {
    const g = geometryOf(r);
    if (kind === "not measured") return g === null && r[STATUS] === "ok";
    const found = GEOMETRY_KINDS.find(k => k[0] === kind);
    return g !== null && found !== undefined && found[2](g);
  }
  // A count and its noun, one or many.
  function counted(n, one, many) { return number(n) + " " + (n === 1 ? one : many || one + "s"); }
  function edgesText(g) {
    return counted(g.boundary_edges, "boundary edge") + ", " + counted(g.non_manifold_edges, "non-manifold edge") + ", " +
      counted(g.non_manifold_vertices, "non-manifold vertex", "non-manifold vertices") + ", " +
      counted(g.components, "component");
  }

  // Geometry: how many models are closed, open, non-manifold, inside-out,
  // each a chip that filters the table, and the worst files first.
  function drawGeometry() {
    const geometry = summary.geometry;
    const box = byId("geometry");
    byId("geometry-note").textContent = geometry.measured === 0 ? "not measured in any record" :
      number(geometry.measured) + (geometry.measured === 1 ? " model" : " models") + " measured" +
      (geometry.not_measured ? "; " + number(geometry.not_measured) + " not measured (records without figures)" : "");
    const chips = geometry.measured === 0 ? [] : GEOMETRY_KINDS.map(([kind, key]) => [kind, geometry[key]]);
    if (geometry.not_measured) chips.push(["not measured", geometry.not_measured]);
    for (const [kind, count] of chips) {
      const chip = el("span", kind + " " + number(count), kind === "closed" ? "ok" : "");
      chip.dataset.geometry = kind;
      chip.dataset.count = String(count);
      chip.title = "show only these files in the table";
      chip.addEventListener("click", () => {
        const select = byId("filter-geometry");
        select.value = select.value === kind ? "" : kind;
        select.dispatchEvent(new Event("change"));
        byId("table").scrollIntoView({block: "nearest"});
      });
      box.appendChild(chip);
    }
    const worst = byId("geometry-worst");
    if (geometry.worst.length === 0) worst.appendChild(el("li", "none: no file has a boundary or non-manifold edge", "note"));
    for (const [path, row, figures] of geometry.worst) {
      const g = {};
      GEOMETRY_FIGURES.forEach((name, i) => { g[name] = figures[i]; });
      worst.appendChild(fileItem(path, row)).appendChild(document.createTextNode(" " + edgesText(g)));
    }
  }
