#!/usr/bin/python3
"""The HTML report in a real browser: Debian's chromium, headless, driven by
python3-selenium through chromium-driver.

A fixture collection (good files, a failure of each batch status, missing
textures, warnings, a file whose name and whose material, mesh and texture
names carry markup and script) goes through `--batch --previews
--html-report`; the page must show what the records say, sort, filter, open
a file's details and picture, log no error, make no network request and
run nothing it was given.

Usage: page_test.py TOOL FIXTURES SCREENSHOT TIME_LIMIT

TIME_LIMIT is the run's --timeout: the hanging file waits it out, and every
good file ends well inside it on a busy machine.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOOL, FIXTURES, SCREENSHOT, TIME_LIMIT = sys.argv[1:5]
HOSTILE_FILE = "<img src=x onerror=window.hacked=3>.obj"
HOSTILE_MATERIAL = "</script><script>window.hacked=1</script>"
HOSTILE_TEXTURE = "<img src=y onerror=window.hacked=4>.png"
LONG_FOLDER = "a-folder-with-a-name-long-enough-to-fill-any-column-" * 3
LONG_NAME = "must-stay-in-sight.off"
SPOOFED_FILE = "bidi\u202effo.off"  # shows as "bidiffo.off" reversed: "bidi" then "off.off"


def shown(text):
    """A name as the page shows it: each direction control as its code."""
    return re.sub("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]",
                  lambda m: "\u2039U+%04X\u203a" % ord(m.group()), text)


def make_collection(root):
    models = os.path.join(root, "models")
    os.makedirs(models)
    for name in ["quad.off", "triangle.stl", "quad_textured.obj", "quad_textured.mtl", "shared_mesh.dae",
                 "embedded_texture.gltf", "line_and_triangle.obj", "triangle_normals.ply"]:
        shutil.copy(os.path.join(FIXTURES, name), models)
    def write(name, text):
        with open(os.path.join(models, name), "w") as f:
            f.write(text)
    write("broken.obj", "")  # import_error
    write("flat.obj", "v 0 0 0\nv 1 1 1\nv 2 2 2\nf 1 2 3\n")  # ok, but its picture shows nothing
    write("hang.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n")  # timeout
    write("crash.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
          "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
          "0 0 0\n1 0 0\n0 1 0\n3 0 1 70000000\n")  # crashed
    with open(os.path.join(models, "huge.obj"), "wb") as f:  # skipped
        f.truncate(3 << 20)
    write(HOSTILE_FILE, "mtllib hostile.mtl\no <img src=x onerror=window.hacked=2>\nusemtl " + HOSTILE_MATERIAL +
          "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    write("hostile.mtl", "newmtl " + HOSTILE_MATERIAL + "\nKd 1 0 0\nmap_Kd " + HOSTILE_TEXTURE + "\n")
    shutil.copy(os.path.join(FIXTURES, "quad.off"), os.path.join(models, SPOOFED_FILE))
    long_folder = os.path.join(models, LONG_FOLDER)
    os.makedirs(long_folder)
    shutil.copy(os.path.join(FIXTURES, "quad.off"), os.path.join(long_folder, LONG_NAME))
    # 20 materials, each missing a texture of its own, and two more naming one texture.
    write("materials.mtl", "".join("newmtl m%d\nmap_Kd t%d.png\n" % (i, i) for i in range(20)) +
          "newmtl shared1\nmap_Kd shared.png\nnewmtl shared2\nmap_Kd shared.png\n")
    write("many_materials.obj", "mtllib materials.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n" +
          "".join("usemtl %s\nf 1 2 3\n" % m for m in ["m%d" % i for i in range(20)] + ["shared1", "shared2"]))
    # A texture whose header says 64 x 32 RGBA pixels: 8,192 bytes and a third more for its mips.
    write("painted.obj", "mtllib painted.mtl\nusemtl p\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    write("painted.mtl", "newmtl p\nmap_Kd wood.png\n")
    with open(os.path.join(models, "wood.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + (13).to_bytes(4, "big") + b"IHDR" + (64).to_bytes(4, "big") +
                (32).to_bytes(4, "big") + b"\x08\x06\x00\x00\x00" + bytes(4))
    os.makedirs(os.path.join(root, "out", "pictures"))


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-quic", "--window-size=1400,1800", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def open_page(work, *page):
    """A browser on the page at WORK/PAGE..., once the page says it is drawn."""
    driver = browser(os.path.join(work, "profile"))
    driver.get("file://" + os.path.join(work, *page))
    WebDriverWait(driver, 120).until(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
    return driver


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="model-inspect-page-")
        make_collection(cls.work)
        run = subprocess.run([TOOL, "--batch", "--timeout", TIME_LIMIT, "--max-file-size", "1", "--fail-on", "never",
                              "--previews", "out/pictures", "--html-report", "out/report.html", "models"],
                             cwd=cls.work, capture_output=True, timeout=300)
        assert run.returncode == 0, run.stderr.decode()
        cls.records = [json.loads(line) for line in run.stdout.decode().splitlines()]
        cls.driver = open_page(cls.work, "out", "report.html")

    @classmethod
    def tearDownClass(cls):
        cls.driver.save_screenshot(SCREENSHOT)
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def js(self, script):
        return self.driver.execute_script(script)

    def visible_paths(self):
        return self.js("return [...document.querySelectorAll('#spacer .row')]"
                       ".sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))"
                       ".map(r => r.firstChild.textContent)")

    def shown_count(self):
        return int(self.driver.find_element(By.ID, "shown").text.split(" of ")[0].replace(",", ""))

    def reset_filters(self):
        self.js("for (const id of ['filter-status', 'filter-format', 'filter-warning', 'filter-geometry']) {"
                " const s = document.getElementById(id); s.value = ''; s.dispatchEvent(new Event('change')); }"
                "const i = document.getElementById('search'); i.value = ''; i.dispatchEvent(new Event('input'));")

    def test_collection_has_every_status(self):
        statuses = {r["status"] for r in self.records}
        self.assertEqual(statuses, {"ok", "import_error", "timeout", "crashed", "skipped"})

    def test_counts_are_the_records(self):
        by_status = collections.Counter(r["status"] for r in self.records)
        chips = self.js("return Object.fromEntries([...document.querySelectorAll('#statuses span')]"
                        ".map(s => [s.dataset.status, Number(s.dataset.count)]))")
        self.assertEqual(chips, dict(by_status))
        formats = collections.Counter(os.path.splitext(r["input"]["path"])[1][1:].lower() for r in self.records)
        table = self.js("return Object.fromEntries([...document.querySelectorAll('#formats tbody tr')]"
                        ".map(r => [r.dataset.format, Number(r.children[1].textContent.replace(/,/g, ''))]))")
        self.assertEqual(table, dict(formats))
        self.assertEqual(self.shown_count(), len(self.records))
        self.assertIn(str(len(self.records)) + " files", self.driver.find_element(By.ID, "summary").text)
        missing = self.js("return [...document.querySelectorAll('#missing tbody tr.texture')]"
                          ".map(r => [...r.children].map(c => c.textContent))")
        expected = collections.Counter((shown(r["input"]["path"]), t["path"]) for r in self.records
                                       for m in r.get("materials", []) for t in m["textures"] if t["found"] is False)
        self.assertEqual(sorted(tuple(row) for row in missing),
                         sorted((path, texture, str(count)) for (path, texture), count in expected.items()))
        self.assertEqual(expected[("models/many_materials.obj", "shared.png")], 2)
        self.assertEqual(sum(path == "models/many_materials.obj" for path, _ in expected), 21)
        self.assertEqual(self.driver.find_element(By.ID, "missing-more").text,
                         "%d missing textures in %d files" % (len(expected), len({p for p, _ in expected})))
        self.assertEqual(len(self.js("return [...document.querySelectorAll('#histograms svg')]")), 5)

    def test_duplicates_are_the_records(self):
        # The copies of quad.off (under a spoofed name and in a long folder)
        # share their bytes; the groups are the records' own hashes.
        expected = {}
        for kind, member in [("bytes", "model_hash"), ("files", "set_hash"), ("geometry", "geometry")]:
            groups = collections.defaultdict(list)
            for r in self.records:
                value = r.get("content", {}).get(member)
                if value is not None:
                    groups[value].append(shown(r["input"]["path"]))
            expected.update({(kind, h): sorted(paths) for h, paths in groups.items() if len(paths) > 1})
        shown_groups = self.js("return [...document.querySelectorAll('#duplicates details')].map(d =>"
                               " [d.dataset.kind, d.dataset.hash, [...d.querySelectorAll('li')]"
                               ".map(li => li.firstChild.textContent)])")
        self.assertEqual({(kind, h): sorted(paths) for kind, h, paths in shown_groups}, expected)
        quad = [paths for (kind, _), paths in expected.items() if kind == "bytes" and "models/quad.off" in paths]
        self.assertEqual(quad, [sorted(["models/quad.off", shown("models/" + SPOOFED_FILE),
                                        "models/" + LONG_FOLDER + "/" + LONG_NAME])])
        kinds = self.js("return [...document.querySelectorAll('#duplicate-kinds tbody tr')]"
                        ".map(r => [r.children[0].textContent, Number(r.children[1].textContent)])")
        self.assertEqual(kinds, [[kind, sum(1 for k, _ in expected if k == kind)]
                                 for kind in ["bytes", "files", "geometry"]])

    def test_generators_are_the_records(self):
        # embedded_texture.gltf says metres and +Y up by its format; the
        # Collada fixture, as its import applied its unit.
        expected = collections.Counter(r["scene"]["source"]["generator"] or "" for r in self.records if "scene" in r)
        shown_rows = self.js("return [...document.querySelectorAll('#generators tbody tr')]"
                             ".map(r => [r.dataset.generator, Number(r.children[1].textContent.replace(/,/g, '')),"
                             " r.children[3].textContent, r.querySelector('.bar').style.width])")
        self.assertEqual({name: files for name, files, _, _ in shown_rows}, dict(expected))
        units = " ".join(text for _, _, text, _ in shown_rows)
        self.assertIn("1.0 m a unit, +Y up, +Z front", units)
        self.assertIn("no units", units)
        # Each bar is its files against the most files of a generator.
        most = max(expected.values())
        self.assertEqual({name: round(float(width.rstrip("%")), 1) for name, _, _, width in shown_rows},
                         {name: round(100 * files / most, 1) for name, files in expected.items()})

    def test_source_and_texture_columns_are_the_records(self):
        self.reset_filters()
        names = {0.01: "cm", 1: "m"}
        expected = {}
        for r in self.records:
            scene = r.get("scene", {})
            source = scene.get("source", {})
            per_unit = (source.get("units") or {}).get("metres_per_unit")
            axes = ", ".join(a for a in [source.get("up_axis") and source["up_axis"] + " up",
                                         source.get("front_axis") and source["front_axis"] + " front"] if a)
            expected[shown(r["input"]["path"])] = [source.get("generator") or "",
                                                   "" if per_unit is None else names[per_unit], axes]
        cells = self.js("const head = [...document.querySelectorAll('#table-head span')].map(s => s.dataset.column);"
                        "return [...document.querySelectorAll('#spacer .row')].map(r => [r.firstChild.textContent,"
                        " ...['generator', 'units', 'axes'].map(c => r.children[head.indexOf(c)].textContent)])")
        self.assertEqual(len(cells), len(self.records))
        self.assertEqual({path: rest for path, *rest in cells}, expected)
        # The most texture memory first: painted.obj's one PNG (8,192 + 2,730 bytes), then the
        # embedded 1 x 1 PNG of embedded_texture.gltf (4 + 1).
        header = self.driver.find_element(By.CSS_SELECTOR, "#table-head [data-column='textures']")
        header.click()
        header.click()
        self.assertEqual(self.visible_paths()[:2], ["models/painted.obj", "models/embedded_texture.gltf"])
        gpu = {shown(r["input"]["path"]): r.get("scene", {}).get("textures", {}).get("gpu_bytes") for r in self.records}
        self.assertEqual([gpu["models/painted.obj"], gpu["models/embedded_texture.gltf"]], [10922, 5])
        self.assertEqual(self.js("return [...document.querySelectorAll('#table-head span')].map(s => s.textContent)")
                         [self.js("return [...document.querySelectorAll('#table-head span')]"
                                  ".findIndex(s => s.dataset.column === 'textures')")], "textures \u25bc")

    def test_sorting_by_a_column(self):
        self.reset_filters()
        header = self.driver.find_element(By.CSS_SELECTOR, "#table-head [data-column='size']")
        sizes = {shown(r["input"]["path"]): r["input"]["size_bytes"] for r in self.records}
        header.click()
        ascending = [sizes[p] for p in self.visible_paths()]
        self.assertEqual(ascending, sorted(ascending))
        header.click()
        descending = [sizes[p] for p in self.visible_paths()]
        self.assertEqual(descending, sorted(descending, reverse=True))
        self.assertEqual(descending[0], max(sizes.values()))

    def test_each_filter(self):
        self.reset_filters()
        Select(self.driver.find_element(By.ID, "filter-status")).select_by_value("import_error")
        self.assertEqual(sorted(self.visible_paths()),
                         sorted(r["input"]["path"] for r in self.records if r["status"] == "import_error"))
        self.reset_filters()
        Select(self.driver.find_element(By.ID, "filter-format")).select_by_value("obj")
        self.assertEqual(self.shown_count(), sum(r["input"]["path"].endswith(".obj") for r in self.records))
        self.reset_filters()
        Select(self.driver.find_element(By.ID, "filter-warning")).select_by_value("TEXTURE_FILE_MISSING")
        self.assertEqual(sorted(self.visible_paths()),
                         sorted(r["input"]["path"] for r in self.records
                                if any(w["code"] == "TEXTURE_FILE_MISSING" for w in r["warnings"])))
        self.reset_filters()
        self.driver.find_element(By.ID, "search").send_keys("QUAD")
        self.assertEqual(sorted(self.visible_paths()),
                         sorted(r["input"]["path"] for r in self.records if "quad" in r["input"]["path"].lower()))
        self.reset_filters()

    def open_row(self, path):
        self.reset_filters()
        self.driver.find_element(By.ID, "search").send_keys(os.path.basename(path))
        # Found and clicked in one script: the rows in sight are drawn anew
        # whenever the table scrolls, which would leave a found row stale.
        matches = self.driver.execute_script(
            "const match = [...document.querySelectorAll('#spacer .row')]"
            ".filter(r => r.firstChild.textContent === arguments[0]);"
            "if (match.length === 1) match[0].click();"
            "return match.length", path)
        self.assertEqual(matches, 1, path)
        WebDriverWait(self.driver, 60).until(lambda d: d.find_element(By.ID, "details").is_displayed())

    def test_row_opens_details_and_preview(self):
        record = next(r for r in self.records if r["input"]["path"].endswith("quad.off"))
        self.open_row(record["input"]["path"])
        self.assertEqual(self.driver.find_element(By.ID, "details-path").text, record["input"]["path"])
        body = self.driver.find_element(By.ID, "details-body").text
        self.assertIn("vertices " + str(record["scene"]["counts"]["vertices"]), body)
        image = self.driver.find_element(By.ID, "details-preview")
        self.assertTrue(image.get_attribute("src").endswith("/out/pictures/" + record["preview"]))
        WebDriverWait(self.driver, 60).until(lambda d: d.execute_script(
            "const i = document.getElementById('details-preview'); return i.complete && i.naturalWidth === 256"))
        gallery = self.js("return document.querySelectorAll('#gallery img').length")
        self.assertEqual(gallery, sum(1 for r in self.records if "preview" in r))
        # A picture that shows nothing is marked so in the gallery, and no other is.
        marked = self.js("return [...document.querySelectorAll('#gallery figure.noted')].map("
                         "f => [f.querySelector('.picture-note').textContent, f.querySelector('img').alt])")
        self.assertEqual(sorted(marked), sorted(["shows nothing", r["input"]["path"]] for r in self.records
                                                if "preview" in r and any(w["code"] == "PREVIEW_EMPTY"
                                                                          for w in r["warnings"])))
        self.assertTrue(any(path.endswith("/flat.obj") for _, path in marked))

    def test_failures_and_warnings_grouped_by_message(self):
        groups = self.js("return [...document.querySelectorAll('#problems details summary')].map(s => s.textContent)")
        def cut(message):  # the page is given the first 300 bytes of a message
            data = message.encode()
            return message if len(data) <= 300 else data[:300].decode(errors="replace") + "..."
        expected = collections.Counter()
        for r in self.records:
            if r["status"] != "ok":
                expected[r["status"] + ": " + cut(r["error"])] += 1
            # The page is given up to 16 warnings of a file.
            for w in {(w["code"], w["severity"], cut(w["message"])) for w in r["warnings"][:16]}:
                expected["%s (%s): %s" % w] += 1
        self.assertEqual(sorted(groups), sorted("%s \u2014 %d %s" % (shown(title), n, "file" if n == 1 else "files")
                                                for title, n in expected.items()))
        failures = self.js("return [...document.querySelectorAll('#problems details.failure')].length")
        self.assertEqual(failures, len({(r["status"], r["error"]) for r in self.records if r["status"] != "ok"}))
        self.assertTrue(groups[0].startswith(("import_error", "timeout", "crashed", "skipped")), groups[0])

    def test_first_screen_leads_with_what_is_broken(self):
        # In the first 900 pixels: the status chips, the failures red, and the first groups, failures first.
        tops = self.js("return Object.fromEntries(['statuses-section', 'problems-section', 'formats', 'table']"
                       ".map(id => [id, document.getElementById(id).getBoundingClientRect().top + window.scrollY]))")
        self.assertLess(tops["problems-section"], 900 - 100)
        self.assertLess(tops["statuses-section"], tops["problems-section"])
        self.assertLess(tops["table"], tops["formats"])  # the format table comes later
        bad = self.js("return [...document.querySelectorAll('#statuses span.bad')].map(s => s.dataset.status)")
        self.assertEqual(sorted(bad), sorted({r["status"] for r in self.records if r["status"] != "ok"}))
        shown_groups = self.js("return [...document.querySelectorAll('#problems-shown > details > summary')]"
                               ".map(s => s.textContent)")
        self.assertLessEqual(len(shown_groups), 10)
        failures = len({(r["status"], r["error"]) for r in self.records if r["status"] != "ok"})
        self.assertTrue(all(not g.startswith("IMPORTER_") for g in shown_groups), shown_groups)
        self.assertTrue(all(g.split(":")[0] in {"import_error", "timeout", "crashed", "skipped"}
                            for g in shown_groups[:failures]), shown_groups)
        # Then errors before warnings before notes.
        rank = {"(error)": 1, "(warning)": 2, "(info)": 3}
        ranks = [rank.get(g.split(":")[0].split(" ")[-1], 0) for g in shown_groups[failures:]]
        self.assertEqual(ranks, sorted(ranks))
        # The library's own messages are folded by code, each a click away.
        folds = self.js("return [...document.querySelectorAll('#problems .fold')].map(f => [f.querySelector('button')"
                        ".textContent, f.querySelectorAll('details').length, f.querySelector('div').hidden])")
        library = {(w["code"], w["message"]) for r in self.records for w in r["warnings"][:16]
                   if w["code"].startswith("IMPORTER_")}
        self.assertEqual(sum(n for _, n, _ in folds), len(library))
        self.assertTrue(all(hidden and text.startswith("the library's own IMPORTER_") for text, _, hidden in folds))

    def test_table_headings_statuses_and_formats_are_whole(self):
        # Column headings, statuses and formats are never cut to fit (the page is 1400 pixels wide here).
        self.reset_filters()
        cut = self.js("const cells = [...document.querySelectorAll('#table-head > span')];"
                      "for (const row of document.querySelectorAll('#spacer .row')) cells.push(row.children[1], row.children[3]);"
                      "return cells.filter(c => c.scrollWidth > c.clientWidth).map(c => c.textContent)")
        self.assertEqual(cut, [])

    def test_warnings_by_code_count_their_files(self):
        codes = collections.Counter(code for r in self.records for code in {w["code"] for w in r["warnings"]})
        shown_codes = self.js("return [...document.querySelectorAll('#warnings summary')].map(s => s.textContent)")
        self.assertEqual(sorted(shown_codes), sorted("%s: %d %s" % (code, n, "file" if n == 1 else "files")
                                                     for code, n in codes.items()))

    def test_missing_textures_are_grouped_by_folder(self):
        lines = self.js("return [...document.querySelectorAll('#missing tr.folder')].map(r => r.textContent)")
        paths = {shown(r["input"]["path"]) for r in self.records
                 for m in r.get("materials", []) for t in m["textures"] if t["found"] is False}
        folders = sorted({p[:p.rfind("/") + 1] for p in paths})
        self.assertEqual(sorted(line.split(" \u2014 ")[0] for line in lines), folders)
        self.assertEqual(self.js("return [...document.querySelectorAll('#missing tr.texture')].filter(r => !r.hidden).length"), 0)
        self.js("document.querySelector('#missing tr.folder').click()")
        opened = self.js("return [...document.querySelector('#missing tbody').querySelectorAll('tr.texture')]"
                         ".map(r => r.hidden)")
        self.assertTrue(opened and not any(opened))
        self.js("document.querySelector('#missing tr.folder').click()")

    def test_error_column_and_status_chips(self):
        self.reset_filters()
        self.driver.find_element(By.CSS_SELECTOR, "#statuses span[data-status='import_error']").click()
        failed = [r for r in self.records if r["status"] == "import_error"]
        self.assertEqual(sorted(self.visible_paths()), sorted(r["input"]["path"] for r in failed))
        errors = self.js("return [...document.querySelectorAll('#spacer .row')].map(r => r.children[2].textContent)")
        self.assertEqual(sorted(errors), sorted(r["error"] for r in failed))
        self.driver.find_element(By.CSS_SELECTOR, "#statuses span[data-status='import_error']").click()
        self.assertEqual(self.shown_count(), len(self.records))

    def test_long_names_keep_the_file_name_and_never_widen_the_page(self):
        self.reset_filters()
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"),
                             self.js("return document.documentElement.clientWidth"))
        self.driver.find_element(By.ID, "search").send_keys("must-stay")
        for where in ["#spacer .row", "#gallery figure"]:
            fit = self.js("const p = [...document.querySelectorAll(arguments[0] + ' .path')]"
                          ".find(p => p.textContent.endsWith(arguments[1]));"
                          "const name = p.querySelector('.name'), folder = p.querySelector('.folder');"
                          "return [name.textContent, name.scrollWidth <= name.clientWidth,"
                          " folder.scrollWidth > folder.clientWidth]".replace("arguments[0]", repr(where))
                          .replace("arguments[1]", repr(LONG_NAME)))
            self.assertEqual(fit, [LONG_NAME, True, True], where)
        self.reset_filters()

    def test_histogram_labels_are_rounded(self):
        labels = self.js("return [...document.querySelectorAll('#histograms svg text')].map(t => t.textContent)")
        self.assertTrue(labels)
        for label in labels:
            self.assertNotRegex(label, r"\.\d{8,}", label)  # no float residue such as 10.999999999999996

    def test_direction_controls_in_names_show_as_codes(self):
        self.reset_filters()
        text = self.js("return document.body.innerText")
        self.assertNotIn("\u202e", text)
        self.assertIn("bidi\u2039U+202E\u203affo.off", text)

    def test_hostile_names_are_text(self):
        hostile = next(r for r in self.records if r["input"]["path"].endswith(HOSTILE_FILE))
        self.open_row(hostile["input"]["path"])
        self.assertIsNone(self.js("return window.hacked"))
        self.assertEqual(self.driver.title, "model-inspect report")
        self.assertEqual(self.js("return document.scripts.length"), 2)
        # The only pictures are the page's own: the details preview and the gallery's.
        sources = self.js("return [...document.images].map(i => i.getAttribute('src') || '')")
        self.assertTrue(all(s == "" or s.startswith("pictures/") for s in sources), sources)
        body = self.driver.find_element(By.ID, "details-body").text
        self.assertIn(HOSTILE_MATERIAL, body)
        self.assertIn(HOSTILE_TEXTURE, body)
        self.assertEqual(self.driver.find_element(By.ID, "details-path").text, hostile["input"]["path"])

    def test_geometry_is_the_records(self):
        # Whether or not the records carry the scene's topology: the section
        # counts those that do, and the ok records that do not as not measured.
        topologies = [r["scene"]["topology"] for r in self.records if "topology" in r.get("scene", {})]
        expected = {"not measured": sum(r["status"] == "ok" and "topology" not in r.get("scene", {})
                                        for r in self.records),
                    "closed": sum(t["meshes"] > 0 and t["closed_meshes"] == t["meshes"] for t in topologies),
                    "open": sum(t["open_meshes"] > 0 for t in topologies),
                    "non-manifold": sum(t["non_manifold_meshes"] > 0 for t in topologies),
                    "inside-out": sum(t["inside_out_meshes"] > 0 for t in topologies),
                    "inconsistent winding": sum(t["inconsistent_meshes"] > 0 for t in topologies)}
        if expected["not measured"] == 0:
            del expected["not measured"]
        if not topologies:  # nothing measured: no kinds to tell apart
            expected = {k: n for k, n in expected.items() if k == "not measured"}
        chips = self.js("return Object.fromEntries([...document.querySelectorAll('#geometry span')]"
                        ".map(s => [s.dataset.geometry, Number(s.dataset.count)]))")
        self.assertEqual(chips, expected)

    def test_no_console_error_and_no_network_request(self):
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        requests = []  # (the document that asked, the address)
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                requests.append((message["params"].get("documentURL", ""), message["params"]["request"]["url"]))
        page = [url for document, url in requests if document.startswith("file://")]
        self.assertTrue(any(url.endswith(".png") for url in page), "the log shows the page's own pictures")
        self.assertEqual([url for url in page if not url.startswith(("file://", "data:"))], [])
        # Nor anything else on the network while the page was open.
        self.assertEqual([url for _, url in requests if url.split(":")[0] in ("http", "https", "ws", "wss", "ftp")], [])


class BigPage(unittest.TestCase):
    """Past a hundred thousand records: the sections count every record, the
    table lists the files that need attention and says where the rest are."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="model-inspect-big-page-")
        with open(os.path.join(cls.work, "big.ndjson"), "w") as out:
            for i in range(100010):  # every 10,000th from the 2nd crashed: 11
                status = '"crashed","error":"boom"' if i % 10000 == 1 else '"ok"'
                out.write('{"schema_version":3,"tool":{"name":"model-inspect","version":"9"},'
                          '"input":{"path":"m/%06d.obj","size_bytes":%d},"status":%s,"seconds":{"total":0.5}}\n'
                          % (i, i + 1, status))
        run = subprocess.run([TOOL, "--html-report", "big.html", "big.ndjson"], cwd=cls.work, capture_output=True,
                             timeout=300)
        assert run.returncode == 0, run.stderr.decode()
        cls.driver = open_page(cls.work, "big.html")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_sections_count_every_record_and_the_table_what_needs_attention(self):
        chips = self.driver.execute_script("return Object.fromEntries([...document.querySelectorAll('#statuses span')]"
                                           ".map(s => [s.dataset.status, Number(s.dataset.count)]))")
        self.assertEqual(chips, {"ok": 99999, "crashed": 11})
        self.assertIn("100,010 files", self.driver.find_element(By.ID, "summary").text)
        self.assertEqual(self.driver.find_element(By.ID, "shown").text, "11 of 11 files")
        self.assertEqual(self.driver.find_element(By.ID, "table-note").text,
                         "Of 100,010 records, the table lists 11 files that need attention (failures first, then "
                         "files that break a rule, then those with warnings; 11 in all); 99,999 more are in "
                         "big.ndjson.")
        largest = self.driver.execute_script("return document.querySelector('#largest li').textContent")
        self.assertEqual(largest, "m/100009.obj 97.7 KiB")  # 100,010 bytes
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])


class GeometryPage(unittest.TestCase):
    """Hand-made records with the scene's topology and without: the Geometry
    section, its chips filtering the table, the columns and a file's details."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="model-inspect-geometry-page-")
        shutil.copy(os.path.join(FIXTURES, "quad.off"), cls.work)
        run = subprocess.run([TOOL, "--batch", "quad.off"], cwd=cls.work, capture_output=True, timeout=300)
        version = json.loads(run.stdout.decode().splitlines()[0])["schema_version"]
        names = ["meshes", "closed_meshes", "open_meshes", "non_manifold_meshes", "inconsistent_meshes",
                 "inside_out_meshes", "boundary_edges", "non_manifold_edges", "non_manifold_vertices",
                 "degenerate_faces", "duplicate_faces", "area", "volume"]
        def record(path, figures=None, components=(), status="ok"):
            r = {"schema_version": version, "tool": {"name": "model-inspect", "version": "9"},
                 "input": {"path": path, "size_bytes": 100}, "status": status, "seconds": {"total": 0.5},
                 "scene": {"counts": {"vertices": 8, "faces": 12}}, "warnings": [],
                 "meshes": [{"name": "m%d" % i, "vertices": 8, "faces": 12, "primitives": ["triangle"],
                             "topology": {"welded": {"components": c}}} for i, c in enumerate(components)]}
            if figures is not None:
                r["scene"]["topology"] = dict(zip(names, figures))
            if status != "ok":
                r["error"] = "no faces"
                del r["scene"], r["meshes"]
            return json.dumps(r) + "\n"
        with open(os.path.join(cls.work, "geometry.ndjson"), "w") as out:
            out.write(record("m/tetra.obj", [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.366025403784439, 1 / 6], [1]))
            out.write(record("m/open_and_inside_out.obj", [2, 1, 1, 0, 0, 1, 4, 0, 0, 0, 0, 11, None], [1, 1]))
            out.write(record("m/shared_edge.ply", [1, 0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 12, None], [1]))
            out.write(record("m/old.obj"))
            out.write(record("m/broken.obj", status="import_error"))
            out.write(record("m/many.obj", [3, 0, 3, 0, 0, 0, 12345, 0, 0, 0, 0, 123.456789, None], [1, 2, 4]))
        run = subprocess.run([TOOL, "--html-report", "geometry.html", "geometry.ndjson"], cwd=cls.work,
                             capture_output=True, timeout=300)
        assert run.returncode == 0, run.stderr.decode()
        cls.driver = open_page(cls.work, "geometry.html")

    @classmethod
    def tearDownClass(cls):
        cls.driver.execute_script("document.getElementById('geometry-section').scrollIntoView()")
        cls.driver.save_screenshot(os.path.splitext(SCREENSHOT)[0] + "-geometry.png")
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def js(self, script):
        return self.driver.execute_script(script)

    def shown_paths(self):
        return sorted(self.js("return [...document.querySelectorAll('#spacer .row')].map(r => r.firstChild.textContent)"))

    def test_section_counts_and_worst_files(self):
        chips = self.js("return [...document.querySelectorAll('#geometry span')]"
                        ".map(s => [s.dataset.geometry, Number(s.dataset.count), s.textContent])")
        # Closed: the tetrahedron alone (the second file has one mesh of two
        # closed); open: the second and the last; the broken file is none.
        self.assertEqual(chips, [["closed", 1, "closed 1"], ["open", 2, "open 2"], ["non-manifold", 1, "non-manifold 1"],
                                 ["inside-out", 1, "inside-out 1"], ["inconsistent winding", 1, "inconsistent winding 1"],
                                 ["not measured", 1, "not measured 1"]])
        self.assertEqual(self.driver.find_element(By.ID, "geometry-note").text,
                         "4 models measured; 1 not measured (records without figures)")
        worst = self.js("return [...document.querySelectorAll('#geometry-worst li')].map(li => li.textContent)")
        self.assertEqual(worst, [
            "m/many.obj 12,345 boundary edges, 0 non-manifold edges, 0 non-manifold vertices, 7 components",
            "m/open_and_inside_out.obj 4 boundary edges, 0 non-manifold edges, 0 non-manifold vertices, 2 components",
            "m/shared_edge.ply 0 boundary edges, 1 non-manifold edge, 2 non-manifold vertices, 1 component"])

    def test_chips_filter_the_table(self):
        for kind, paths in [("open", ["m/many.obj", "m/open_and_inside_out.obj"]), ("closed", ["m/tetra.obj"]),
                            ("non-manifold", ["m/shared_edge.ply"]), ("inside-out", ["m/open_and_inside_out.obj"]),
                            ("not measured", ["m/old.obj"])]:
            chip = self.driver.find_element(By.CSS_SELECTOR, "#geometry span[data-geometry='%s']" % kind)
            chip.click()
            self.assertEqual(self.shown_paths(), paths, kind)
            chip.click()
            self.assertEqual(len(self.shown_paths()), 6, kind)

    def test_columns(self):
        cells = self.js("const head = [...document.querySelectorAll('#table-head span')].map(s => s.dataset.column);"
                        "return Object.fromEntries([...document.querySelectorAll('#spacer .row')].map(r =>"
                        " [r.firstChild.textContent, ['closed', 'boundary edges', 'non-manifold edges', 'components']"
                        ".map(c => r.children[head.indexOf(c)].textContent)]))")
        self.assertEqual(cells, {"m/tetra.obj": ["yes", "0", "0", "1"], "m/open_and_inside_out.obj": ["no", "4", "0", "2"],
                                 "m/shared_edge.ply": ["no", "0", "1", "1"], "m/old.obj": ["", "", "", ""],
                                 "m/broken.obj": ["", "", "", ""], "m/many.obj": ["no", "12,345", "0", "7"]})
        header = self.driver.find_element(By.CSS_SELECTOR, "#table-head [data-column='boundary edges']")
        header.click()
        header.click()  # the most first, files without figures last
        first = self.js("return [...document.querySelectorAll('#spacer .row')].sort((a, b) => parseFloat(a.style.top)"
                        " - parseFloat(b.style.top)).map(r => r.firstChild.textContent)")
        self.assertEqual(first[:2], ["m/many.obj", "m/open_and_inside_out.obj"])
        self.assertEqual(sorted(first[4:]), ["m/broken.obj", "m/old.obj"])

    def test_details_give_the_scenes_figures(self):
        for path, text in [
                ("m/tetra.obj", "geometry: 1 mesh, 1 closed, 0 open, 0 non-manifold, 0 wound inconsistently, "
                                "0 inside-out; 0 boundary edges, 0 non-manifold edges, 0 non-manifold vertices, "
                                "1 component, 0 degenerate faces, 0 duplicate faces; area 2.366, volume 0.1667"),
                ("m/many.obj", "geometry: 3 meshes, 0 closed, 3 open, 0 non-manifold, 0 wound inconsistently, "
                               "0 inside-out; 12,345 boundary edges, 0 non-manifold edges, 0 non-manifold vertices, "
                               "7 components, 0 degenerate faces, 0 duplicate faces; area 123.5, no volume (not every "
                               "mesh closed and consistently oriented)"),
                ("m/old.obj", "geometry not measured")]:
            self.driver.execute_script(
                "[...document.querySelectorAll('#spacer .row')].find(r => r.firstChild.textContent === arguments[0])"
                ".click()", path)
            self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#details-body .geometry").text, text, path)
        self.driver.execute_script("[...document.querySelectorAll('#spacer .row')]"
                                   ".find(r => r.firstChild.textContent === 'm/broken.obj').click()")
        self.assertEqual(self.js("return document.querySelectorAll('#details-body .geometry').length"), 0)

    def test_no_console_error(self):
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
