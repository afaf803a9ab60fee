  // page_table.js: the second half of the page's script, embedded right after
  // page.js and going on inside its function: the file table, a file's
  // details, the gallery, and the calls that draw the page.

  // The table: `view` holds the indices of the rows that pass the filters,
  // in the chosen order; only the rows in sight are in the DOM.
  const columns = [
    {name: "path", index: PATH, text: r => r[PATH]},
    {name: "status", index: STATUS, text: r => r[STATUS]},
    {name: "error", value: r => detailsOf(r).e || null, text: r => detailsOf(r).e || ""},
    {name: "format", index: FORMAT, text: r => r[FORMAT]},
    {name: "size", index: SIZE, text: r => bytes(r[SIZE])},
    {name: "seconds", index: SECONDS, text: r => secs(r[SECONDS])},
    {name: "vertices", index: VERTICES, text: r => number(r[VERTICES])},
    {name: "faces", index: FACES, text: r => number(r[FACES])},
    {name: "textures", index: TEXTURES, text: r => bytes(r[TEXTURES])},
    {name: "generator", value: r => source(r)[0], text: r => source(r)[0] || ""},
    {name: "units", value: r => source(r)[1], text: r => unit(source(r)[1])},
    {name: "axes", value: r => axes(source(r)[2], source(r)[3]) || null, text: r => axes(source(r)[2], source(r)[3])},
    {name: "closed", value: r => geometry(r, g => isClosed(g) ? 1 : 0), text: r => ["no", "yes", ""][geometry(r, g => isClosed(g) ? 1 : 0) ?? 2]},
    {name: "boundary edges", value: r => geometry(r, g => g.boundary_edges), text: r => number(geometry(r, g => g.boundary_edges))},
    {name: "non-manifold edges", value: r => geometry(r, g => g.non_manifold_edges),
      text: r => number(geometry(r, g => g.non_manifold_edges))},
    {name: "components", value: r => geometry(r, g => g.components), text: r => number(geometry(r, g => g.components))},
    {name: "warnings", index: CODES, value: r => r[CODES].length, text: r => r[CODES].join(" ")},
  ];
  // A row's source: generator, metres a unit, up and front axes (each null
  // when not said).
  function source(r) { return detailsOf(r).g || [null, null, null, null]; }
  // A figure of a row's geometry; null when not measured.
  function geometry(r, figure) {
    const g = geometryOf(r);
    return g === null ? null : figure(g);
  }
  let view = rows.map((r, i) => i);
  let sortColumn = -1, sortDescending = false, selected = -1;
  const viewport = byId("viewport"), spacer = byId("spacer");

  // The value a column sorts by: its own, or its field's.
  function sortValue(column, r) {
    const x = column.value ? column.value(r) : r[column.index];
    return x === undefined ? null : x;
  }

  function compare(a, b) {
    const column = columns[sortColumn];
    const x = sortValue(column, rows[a]), y = sortValue(column, rows[b]);
    if (x === y) return a - b;
    if (x === null || x === undefined) return 1;  // empty cells last either way
    if (y === null || y === undefined) return -1;
    const order = typeof x === "string" ? (x < y ? -1 : 1) : x - y;
    return sortDescending ? -order : order;
  }

  function applyFilters() {
    const text = byId("search").value.toLowerCase();
    const status = byId("filter-status").value, format = byId("filter-format").value, code = byId("filter-warning").value;
    const kind = byId("filter-geometry").value;
    view = [];
    for (let i = 0; i < rows.length; ++i) {
      const r = rows[i];
      if (status && r[STATUS] !== status) continue;
      if (format && r[FORMAT] !== format) continue;
      if (code && !r[CODES].includes(code)) continue;
      if (kind && !isGeometryKind(r, kind)) continue;
      if (text && !r[PATH].toLowerCase().includes(text)) continue;
      view.push(i);
    }
    if (sortColumn >= 0) view.sort(compare);
    byId("shown").textContent = number(view.length) + " of " + number(rows.length) + " files";
    spacer.style.height = view.length * ROW_HEIGHT + "px";
    viewport.scrollTop = 0;
    drawRows();
  }

  function drawRows() {
    const first = Math.floor(viewport.scrollTop / ROW_HEIGHT);
    const count = Math.ceil(viewport.clientHeight / ROW_HEIGHT) + 1;
    const fragment = document.createDocumentFragment();
    for (let k = first; k < Math.min(view.length, first + count); ++k) {
      const index = view[k], r = rows[index];
      const line = el("div", null, "row" + (index === selected ? " selected" : ""));
      line.style.top = k * ROW_HEIGHT + "px";
      line.dataset.index = String(index);
      for (const column of columns) {
        const cell = column.index === PATH ? pathText(r[PATH]) : el("span", column.text(r));
        if (column.index === STATUS) cell.className = r[STATUS] === "ok" ? "status-ok" : "status-bad";
        if (column.index === undefined) cell.title = cell.textContent;
        line.appendChild(cell);
      }
      fragment.appendChild(line);
    }
    spacer.replaceChildren(fragment);
  }

  // Past what a page can hold, the table lists the files that need
  // attention; the sections above count every record.
  function drawTableNote() {
    if (!meta.table) return;
    const note = byId("table-note"), left = summary.files - rows.length;
    note.hidden = false;
    note.textContent = "Of " + number(summary.files) + " records, the table lists " + number(rows.length) +
      " files that need attention (failures first, then files that break a rule, then those with warnings; " +
      number(meta.table.attention) + " in all); " +
      number(left) + " more " + (left === 1 ? "is" : "are") + " in " + meta.table.sources.join(", ") + ".";
  }

  function drawTable() {
    drawTableNote();
    const head = byId("table-head");
    columns.forEach((column, i) => {
      const cell = el("span", column.name);
      cell.dataset.column = column.name;
      cell.addEventListener("click", () => {
        sortDescending = sortColumn === i ? !sortDescending : false;
        sortColumn = i;
        for (const other of head.children) other.textContent = other.dataset.column;
        cell.textContent = column.name + (sortDescending ? " \u25bc" : " \u25b2");
        applyFilters();
      });
      head.appendChild(cell);
    });
    const fill = (id, values) => {
      const select = byId(id);
      for (const value of [...new Set(values)].sort()) select.appendChild(el("option", value)).value = value;
    };
    fill("filter-status", rows.map(r => r[STATUS]));
    fill("filter-format", rows.map(r => r[FORMAT]));
    fill("filter-warning", rows.flatMap(r => r[CODES]));
    for (const [kind] of GEOMETRY_KINDS.concat([["not measured"]])) byId("filter-geometry").appendChild(el("option", kind)).value = kind;
    for (const id of ["filter-status", "filter-format", "filter-warning", "filter-geometry"])
      byId(id).addEventListener("change", applyFilters);
    byId("search").addEventListener("input", applyFilters);
    viewport.addEventListener("scroll", () => window.requestAnimationFrame(drawRows));
    spacer.addEventListener("click", event => {
      const line = event.target.closest(".row");
      if (line) showDetails(Number(line.dataset.index));
    });
    applyFilters();
  }

  // The name batch mode gives a picture: the 64-bit FNV-1a hash of the
  // path's bytes in hex, ".png".
  function pictureName(path) {
    let hash = 0xcbf29ce484222325n;
    for (const byte of new TextEncoder().encode(path)) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
    return hash.toString(16).padStart(16, "0") + ".png";
  }

  // A picture is a name in the previews' folder (1: the name batch mode
  // gives the path), or, in a list, a path seen from the page's folder.
  function previewSource(r) {
    if (!r[PREVIEW]) return null;
    // A relative address: each part of the path escaped, the slashes kept.
    const address = path => path.split("/").map(encodeURIComponent).join("/");
    if (Array.isArray(r[PREVIEW])) return address(r[PREVIEW][0]);
    return (meta.previews ? address(meta.previews) + "/" : "") + address(r[PREVIEW] === 1 ? pictureName(r[PATH]) : r[PREVIEW]);
  }

  function list(title, items, text) {
    const box = el("div");
    box.appendChild(el("h3", title));
    const ul = el("ul");
    for (const item of items) ul.appendChild(el("li", text(item)));
    box.appendChild(ul);
    return box;
  }

  function showDetails(index) {
    selected = index;
    drawRows();
    const r = rows[index], d = detailsOf(r);
    byId("details").hidden = false;
    byId("details-path").textContent = visible(r[PATH]);
    const body = byId("details-body");
    body.replaceChildren();
    body.appendChild(el("p", "status " + r[STATUS] + (d.e ? ": " + d.e : "") + "; " + r[FORMAT] + ", " + bytes(r[SIZE]) +
      ", " + secs(r[SECONDS]) + " s" + (d.cached === undefined ? "" : typeof d.cached === "number" ?
      " (served from the cache in " + secs(d.cached) + " s)" : " (served from the cache)")));
    if (d.c) body.appendChild(el("p", ["nodes", "meshes", "materials", "embedded textures"].map((k, i) => k + " " + number(d.c[i]))
      .concat(["vertices " + number(r[VERTICES]), "faces " + number(r[FACES])]).join(", "), "counts"));
    if (d.b) body.appendChild(el("p", "bounding box " + JSON.stringify(d.b[0]) + " to " + JSON.stringify(d.b[1]), "box"));
    if (d.g) body.appendChild(el("p", "written by " + (d.g[0] === null ? "(none said)" : d.g[0]) +
      (d.g[1] === null ? "; no units" : "; " + d.g[1] + " m a unit") + (d.g[2] === null ? "" : ", " + d.g[2] + " up") +
      (d.g[3] === null ? "" : ", " + d.g[3] + " front"), "source"));
    const g = geometryOf(r);
    if (g !== null) body.appendChild(el("p", geometryText(g), "geometry"));
    else if (r[STATUS] === "ok") body.appendChild(el("p", "geometry not measured", "geometry"));
    if (d.m) body.appendChild(list("materials" + (d.mm ? " (" + d.mm + " more)" : ""), d.m, m =>
      (m[0] === null ? "(unnamed)" : m[0]) + (m[1].length ? ": " + m[1].map(t => t[0] + " " + t[1] + (t[2] === false ? " (missing)" : "")).join(", ") : "")));
    if (d.h) body.appendChild(list("meshes" + (d.hm ? " (" + d.hm + " more)" : ""),
      d.h.map(h => h.length === 2 ? [h[0], r[VERTICES], r[FACES], h[1]] : h), h =>
      (h[0] || "(unnamed)") + ": " + number(h[1]) + " vertices, " + number(h[2]) + " faces, " + h[3].join(" ")));
    if (d.w) body.appendChild(list("warnings" + (d.wm ? " (" + d.wm + " more)" : ""),
      d.w.map(w => typeof w === "number" ? warnings[w] : w), w => w[0] + " (" + w[1] + "): " + w[2]));
    const image = byId("details-preview"), source = previewSource(r);
    image.hidden = source === null;
    if (source !== null) image.src = source; else image.removeAttribute("src");
    byId("details").scrollIntoView({block: "nearest"});
  }

  // The scene's figures in a file's details.
  function geometryText(g) {
    return "geometry: " + counted(g.meshes, "mesh", "meshes") + ", " + number(g.closed_meshes) + " closed, " +
      number(g.open_meshes) + " open, " + number(g.non_manifold_meshes) + " non-manifold, " +
      number(g.inconsistent_meshes) + " wound inconsistently, " + number(g.inside_out_meshes) + " inside-out; " +
      edgesText(g) + ", " + counted(g.degenerate_faces, "degenerate face") + ", " +
      counted(g.duplicate_faces, "duplicate face") + "; area " +
      (g.area === null ? "not given" : g.area) +
      (g.volume === null ? ", no volume (not every mesh closed and consistently oriented)" : ", volume " + g.volume);
  }

  // What a picture's warning says of it: it shows nothing, or only part.
  function pictureNote(r) {
    if (r[CODES].includes("PREVIEW_INCOMPLETE")) return "incomplete";
    return r[CODES].some(c => c.startsWith("PREVIEW_")) ? "shows nothing" : null;
  }

  // The gallery: the pictures, a page at a time, each loaded when in sight.
  function drawGallery() {
    const pictured = rows.map((r, i) => i).filter(i => rows[i][PREVIEW]);
    if (pictured.length === 0) return;
    byId("gallery-section").hidden = false;
    let shown = 0;
    const more = () => {
      const fragment = document.createDocumentFragment();
      for (const i of pictured.slice(shown, shown + 120)) {
        const figure = el("figure");
        const image = el("img");
        image.loading = "lazy";
        image.alt = rows[i][PATH];
        image.src = previewSource(rows[i]);
        figure.appendChild(image);
        const note = pictureNote(rows[i]);
        if (note) {
          figure.classList.add("noted");
          figure.appendChild(el("span", note, "picture-note"));
        }
        figure.appendChild(pathText(rows[i][PATH], "figcaption"));
        figure.addEventListener("click", () => showDetails(i));
        fragment.appendChild(figure);
      }
      byId("gallery").appendChild(fragment);
      shown = Math.min(pictured.length, shown + 120);
      byId("gallery-more").hidden = shown >= pictured.length;
    };
    byId("gallery-more").addEventListener("click", more);
    more();
  }

  drawSummary();
  drawStatuses();
  drawFormats();
  drawGenerators();
  drawHistograms();
  drawTop("slowest", summary.slowest, v => secs(v) + " s");
  drawTop("largest", summary.largest, bytes);
  drawProblems();
  drawWarnings();
  drawMissing();
  drawDuplicates();
  drawGeometry();
  drawTable();
  drawGallery();
  document.body.dataset.readyMs = String(Math.round(performance.now()));
  document.body.dataset.ready = "true";
})();
