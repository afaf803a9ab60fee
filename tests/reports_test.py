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
                                    "rules": {"type": "array", "items": {"type": "object", "required": ["id"]}},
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
                                                        "properties": {"uri": {"type": "string"}},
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
        uris = {r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"] for r in results}
        self.assertIn("m/%3Ca%20href%3D%27x%27%3E%26amp%3B%EF%BF%BD.obj", uris)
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
        self.assertIn(b"4 records checked; 1 with rules broken\n  breaks rules: m/breaks.obj\n", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
