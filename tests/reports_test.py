#!/usr/bin/python3
"""The reports CI systems read, as those systems' readers take them.

A small collection (a file that keeps the rules, one that breaks two, one
that fails to import, one whose name holds markup and a byte that is not
UTF-8) goes through `--batch --rules --junit --sarif`; the JUnit file is
parsed as XML and held to the structure JUnit readers expect (a testsuite
of one testcase a file, a failure for each broken rule and each failed
import, counts that agree); the SARIF file is held to SARIF 2.1.0's
required structure, with python3-jsonschema; and `--check` over the run's
records writes the same reports.

Usage: reports_test.py TOOL
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import jsonschema

TOOL = sys.argv[1]
MARKUP_NAME = b"<a href='x'>&amp;\xff.obj"

# What SARIF 2.1.0 requires of a log, a run, its tool and a result, and the
# values its levels and versions may take (the standard's schema, in part).
SARIF_SUBSET = {
    "type": "object",
    "required": ["version", "runs"],
    "properties": {
        "version": {"const": "2.1.0"},
        "$schema": {"type": "string", "format": "uri"},
        "runs": {
            "type": "array",
            "items": {
                "type": "object",
                "required": ["tool"],
                "properties": {
                    "tool": {
                        "type": "object",
                        "required": ["driver"],
                        "properties": {
                            "driver": {
                                "type": "object",
                                "required": ["name"],
                                "properties": {
                                    "name": {"type": "string"},
                                    "version": {"type": "string"},
                                    "rules": {
                                        "type": "array",
                                        "items": {
                                            "type": "object",
                                            "required": ["id", "shortDescription"],
                                            "properties": {
                                                "shortDescription": {
                                                    "type": "object",
                                                    "required": ["text"],
                                                    "properties": {"text": {"type": "string"}},
                                                }
                                            },
                                        },
                                    },
                                },
                            }
                        },
                    },
                    "results": {
                        "type": "array",
                        "items": {
                            "type": "object",
                            "required": ["message"],
                            "properties": {
                                "ruleId": {"type": "string"},
                                "level": {"enum": ["none", "note", "warning", "error"]},
                                "message": {
                                    "type": "object",
                                    "required": ["text"],
                                    "properties": {"text": {"type": "string"}},
                                },
                                "locations": {
                                    "type": "array",
                                    "items": {
                                        "type": "object",
                                        "properties": {
                                            "physicalLocation": {
                                                "type": "object",
                                                "required": ["artifactLocation"],
                                                "properties": {
                                                    "artifactLocation": {
                                                        "type": "object",
                                                        "required": ["uri"],
                                                        "properties": {"uri": {"type": "string"},
                                                                       "uriBaseId": {"type": "string"}},
                                                    }
                                                },
                                            }
                                        },
                                    },
                                },
                            },
                        },
                    },
                },
            },
        },
    },
}

QUAD = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n"
TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
# With normals, without texture coordinates: an info of the tangents, no rule broken.
LIT_TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n"


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="model-inspect-reports-")
        models = os.path.join(cls.work, "m")
        os.makedirs(models)
        os.makedirs(os.path.join(cls.work, "out"))
        for name, text in [("keeps.obj", QUAD), ("breaks.obj", TRIANGLE), ("broken.obj", "")]:
            with open(os.path.join(models, name), "w") as f:
                f.write(text)
        with open(os.path.join(models.encode(), MARKUP_NAME), "w") as f:
            f.write(LIT_TRIANGLE)
        with open(os.path.join(cls.work, "rules.toml"), "w") as f:
            f.write("max_triangles = 2\nnormals_required = true\n\n[[budget]]\nglob = \"*/breaks.*\"\n"
                    "max_triangles = 0\n")
        cls.run_ = subprocess.run([TOOL, "--batch", "--no-timing", "--rules", "rules.toml", "--junit", "out/j.xml",
                                   "--sarif", "out/s.sarif", "m"], cwd=cls.work, capture_output=True, timeout=300)
        cls.records = [json.loads(line) for line in cls.run_.stdout.decode().splitlines()]
        with open(os.path.join(cls.work, "records.ndjson"), "wb") as f:
            f.write(cls.run_.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, name, mode="r"):
        with open(os.path.join(self.work, name), mode) as f:
            return f.read()

    def test_run_fails_on_the_failed_import_only(self):
        self.assertEqual(self.run_.returncode, 1, self.run_.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "out", "j.xml.tmp")))

    def test_junit_is_a_test_case_a_file(self):
        root = ET.fromstring(self.read("out/j.xml", "rb"))
        self.assertEqual(root.tag, "testsuites")
        suites = root.findall("testsuite")
        self.assertEqual(len(suites), 1)
        cases = suites[0].findall("testcase")
        names = [case.get("name") for case in cases]
        # By path; the name's byte that is not UTF-8 as U+FFFD, its markup as text.
        self.assertEqual(names, ["m/<a href='x'>&amp;\ufffd.obj", "m/breaks.obj", "m/broken.obj", "m/keeps.obj"])
        failures = {case.get("name"): [(f.get("type"), f.get("message")) for f in case.findall("failure")]
                    for case in cases}
        self.assertEqual(failures["m/keeps.obj"], [])
        self.assertEqual(failures["m/<a href='x'>&amp;\ufffd.obj"], [])
        # Rules in the order of their names.
        self.assertEqual(failures["m/breaks.obj"],
                         [("RULE_BROKEN", "max_triangles = 0 broken: 1 triangles"),
                          ("RULE_BROKEN", "normals_required broken by mesh 0: it has no normals")])
        broken = next(r for r in self.records if r["input"]["path"] == "m/broken.obj")
        self.assertEqual(failures["m/broken.obj"], [("import_error", broken["error"])])
        for element in [root, suites[0]]:
            self.assertEqual(element.get("tests"), "4")
            self.assertEqual(element.get("failures"), "2")

    def test_sarif_has_the_required_structure(self):
        sarif = json.loads(self.read("out/s.sarif"))
        jsonschema.validate(sarif, SARIF_SUBSET)
        results = sarif["runs"][0]["results"]
        # A result for every warning of every record, and one for the failed import.
        expected = sum(len(r["warnings"]) for r in self.records) + 1
        self.assertEqual(len(results), expected)
        rule_ids = {r["id"] for r in sarif["runs"][0]["tool"]["driver"]["rules"]}
        self.assertEqual(rule_ids, {r["ruleId"] for r in results})
        broken_rules = [(r["level"], r["message"]["text"], r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"])
                        for r in results if r["ruleId"] == "RULE_BROKEN"]
        self.assertEqual(broken_rules, [("error", "max_triangles = 0 broken: 1 triangles", "m/breaks.obj"),
                                        ("error", "normals_required broken by mesh 0: it has no normals",
                                         "m/breaks.obj")])
        locations = {tuple(sorted(r["locations"][0]["physicalLocation"]["artifactLocation"].items())) for r in results}
        # Keys of a walk, relative to the collection's root; the name's bytes
        # as they are, each outside the unreserved characters %-escaped.
        self.assertEqual(locations, {(("uri", uri), ("uriBaseId", "%SRCROOT%")) for uri in
                                     ["m/%3Ca%20href%3D%27x%27%3E%26amp%3B%FF.obj", "m/breaks.obj", "m/broken.obj"]})
        # What code-scanning views require of a rule: an id and a short description.
        for rule in sarif["runs"][0]["tool"]["driver"]["rules"]:
            self.assertTrue(rule["shortDescription"]["text"], rule)
            self.assertNotEqual(rule["shortDescription"]["text"], rule["id"])
        levels = {r["ruleId"]: r["level"] for r in results}
        self.assertEqual(levels["IMPORT_FAILED"], "error")
        self.assertEqual(levels["TANGENTS_NOT_COMPUTED"], "note")

    def test_check_over_the_records_writes_the_same_reports(self):
        run = subprocess.run([TOOL, "--check", "--rules", "rules.toml", "--junit", "again.xml", "--sarif",
                              "again.sarif", "records.ndjson"], cwd=self.work, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(self.read("again.xml"), self.read("out/j.xml"))
        self.assertEqual(self.read("again.sarif"), self.read("out/s.sarif"))
        self.assertEqual(run.stdout, self.run_.stdout)  # checked afresh: each broken rule once
        self.assertIn(b"4 records checked; 1 with rules broken\n  breaks max_triangles, normals_required: m/breaks.obj\n", run.stderr)


def run_tool(args, cwd):
    return subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, timeout=300)


def uri_of(result):
    return result["locations"][0]["physicalLocation"]["artifactLocation"]


class Names(unittest.TestCase):
    """Names XML 1.0 cannot carry as they are, and where SARIF puts a file."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="model-inspect-names-")
        os.makedirs(os.path.join(cls.work, "m"))
        # Tab, line feed and carriage return, U+FFFE and U+FFFF, a C0 control.
        cls.names = ["t\tab.obj", "l\nf.obj", "c\rr.obj", "n\ufffeo\uffff.obj", "x\x01.obj"]
        for name in cls.names + ["plain.obj"]:
            with open(os.path.join(cls.work, "m", name), "w") as f:
                f.write(TRIANGLE)
        with open(os.path.join(cls.work, "rules.toml"), "w") as f:
            f.write("max_triangles = 0\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_junit_is_well_formed_and_names_read_back(self):
        run = run_tool(["--batch", "--no-timing", "--rules", "rules.toml", "--junit", "j.xml", "m"], self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.work, "j.xml"), "rb") as f:
            root = ET.fromstring(f.read())  # fails on a character XML 1.0 cannot hold
        cases = root.find("testsuite").findall("testcase")
        names = sorted(case.get("name") for case in cases)
        self.assertEqual(names, sorted(["m/c\rr.obj", "m/l\nf.obj", "m/n\ufffdo\ufffd.obj", "m/plain.obj",
                                        "m/t\tab.obj", "m/x\ufffd.obj"]))

    def test_sarif_locations_and_levels(self):
        plain = os.path.join(self.work, "m", "plain.obj")
        cases = [
            # A walk: keys below the walked folder's parent.
            (["m"], "note", None, {"m/plain.obj", "m/t%09ab.obj", "m/l%0Af.obj", "m/c%0Dr.obj",
                                   "m/n%EF%BF%BEo%EF%BF%BF.obj", "m/x%01.obj"}),
            # --root: relative to it, and the base given.
            (["--root", "m", "m"], "note", "file://" + self.work.replace(" ", "%20") + "/m/",
             {"plain.obj", "t%09ab.obj", "l%0Af.obj", "c%0Dr.obj", "n%EF%BF%BEo%EF%BF%BF.obj", "x%01.obj"}),
            # A file named alone: its absolute path as a file: URI.
            ([plain], "warning", None, {"file://" + plain}),
            # One model's run, named by a relative path: its absolute path too.
            (["--format", "json", "m/plain.obj"], "warning", None, {"file://" + plain}),
        ]
        for args, level, base, uris in cases:
            with self.subTest(args=args, level=level):
                mode = [] if "--format" in args else ["--batch"]
                run = run_tool(mode + ["--no-timing", "--rules", "rules.toml", "--sarif", "s.sarif",
                                "--sarif-level", level] + args, self.work)
                # The one model's run says its broken rule in its status.
                self.assertEqual(run.returncode, 1 if not mode else 0, run.stderr)
                with open(os.path.join(self.work, "s.sarif")) as f:
                    sarif = json.load(f)
                jsonschema.validate(sarif, SARIF_SUBSET)
                sarif_run = sarif["runs"][0]
                locations = [uri_of(r) for r in sarif_run["results"]]
                self.assertEqual({l["uri"] for l in locations}, uris)
                for location in locations:
                    self.assertEqual(location.get("uriBaseId"),
                                     None if location["uri"].startswith("file:///") else "%SRCROOT%")
                if base is None:
                    self.assertNotIn("originalUriBaseIds", sarif_run)
                else:
                    self.assertEqual(sarif_run["originalUriBaseIds"], {"%SRCROOT%": {"uri": base}})
                levels = {r["level"] for r in sarif_run["results"]}
                rules = {r["id"] for r in sarif_run["tool"]["driver"]["rules"]}
                if level == "warning":
                    # The tangents' info is a note: left out, and its rule with it.
                    self.assertEqual(levels, {"error"})
                    self.assertEqual(rules, {"RULE_BROKEN"})
                else:
                    self.assertEqual(levels, {"error", "note"})
                    self.assertEqual(rules, {"RULE_BROKEN", "TANGENTS_NOT_COMPUTED"})


class Refusals(unittest.TestCase):
    """A report is never written over a file the run reads or writes, nor
    over a file that is not a report of its kind."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="model-inspect-refusals-")
        os.makedirs(os.path.join(self.work, "m"))
        with open(os.path.join(self.work, "m", "a.obj"), "w") as f:
            f.write(TRIANGLE)
        with open(os.path.join(self.work, "model.stl"), "w") as f:
            f.write("solid x\nendsolid x\n")
        with open(os.path.join(self.work, "rules.toml"), "w") as f:
            f.write("max_triangles = 0\n")
        run = run_tool(["--batch", "--no-timing", "--junit", "old.xml", "--sarif", "old.sarif", "m"], self.work)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.work, "recs.ndjson"), "wb") as f:
            f.write(run.stdout)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def contents(self):
        found = {}
        for folder, _, files in os.walk(self.work):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.work)] = f.read()
        return found

    def test_refused_before_anything_is_read_or_written(self):
        def reading(name):
            return "'%s' is a file this run reads or writes; refusing to write the %s report over it" % name

        def foreign(name):
            return "'%s' is not a %s report of this tool; refusing to write the report over it" % name

        cases = [
            (["--check", "--rules", "rules.toml", "--junit", "recs.ndjson", "recs.ndjson"],
             reading(("recs.ndjson", "JUnit"))),
            (["--check", "--rules", "rules.toml", "--sarif", "rules.toml", "recs.ndjson"],
             reading(("rules.toml", "SARIF"))),
            (["--batch", "--junit", "model.stl", "m"], foreign(("model.stl", "JUnit"))),
            (["--batch", "--sarif", "m/a.obj", "m"], foreign(("m/a.obj", "SARIF"))),
            (["--batch", "--sarif", "model.stl", "model.stl"], reading(("model.stl", "SARIF"))),
            (["--batch", "-o", "new.ndjson", "--junit", "new.ndjson", "m"], reading(("new.ndjson", "JUnit"))),
            (["--batch", "--junit", "old.sarif", "m"], foreign(("old.sarif", "JUnit"))),
            (["--batch", "--sarif", "old.xml", "m"], foreign(("old.xml", "SARIF"))),
            (["--batch", "--junit", "one", "--sarif", "one", "m"], "--junit and --sarif name one file, 'one'"),
            (["--format", "json", "--rules", "rules.toml", "--junit", "m/a.obj", "m/a.obj"],
             reading(("m/a.obj", "JUnit"))),
            (["--format", "json", "--sarif", "recs.ndjson", "m/a.obj"], foreign(("recs.ndjson", "SARIF"))),
            # A folder that is not there: said before the run, not after it.
            (["--batch", "--junit", "nowhere/j.xml", "m"], "cannot write 'nowhere/j.xml': No such file or directory"),
            (["--check", "--rules", "rules.toml", "--sarif", "nowhere/s.sarif", "recs.ndjson"],
             "cannot write 'nowhere/s.sarif': No such file or directory"),
        ]
        before = self.contents()
        for args, said in cases:
            with self.subTest(args=args):
                run = run_tool(args, self.work)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.decode(), "model-inspect: " + said + "\n")
                self.assertEqual(run.stdout, b"")
                self.assertEqual(self.contents(), before)

    def test_a_report_of_its_kind_or_an_empty_file_is_replaced(self):
        open(os.path.join(self.work, "empty.sarif"), "w").close()
        for junit, sarif in [("old.xml", "old.sarif"), ("old.xml", "empty.sarif")]:
            with self.subTest(junit=junit, sarif=sarif):
                run = run_tool(["--check", "--rules", "rules.toml", "--junit", junit, "--sarif", sarif,
                                "recs.ndjson"], self.work)
                self.assertEqual(run.returncode, 1, run.stderr)
                with open(os.path.join(self.work, junit), "rb") as f:
                    self.assertIn(b'<failure type="RULE_BROKEN"', f.read())
                with open(os.path.join(self.work, sarif)) as f:
                    self.assertIn("RULE_BROKEN", {r["ruleId"] for r in json.load(f)["runs"][0]["results"]})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
