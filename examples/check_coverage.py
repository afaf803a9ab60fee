#!/usr/bin/python3
"""Checks that a file of model-inspect records covers a folder: one record
for every model file that `model-inspect --batch FOLDER` would take (the
extensions the installed library reads, links to folders not followed), no
record twice, and none for anything else.

check_coverage.py RECORDS FOLDER TOOL
"""
import json
import os
import subprocess
import sys


def model_files(folder, tool):
    listed = subprocess.run([tool, "--list-formats"], capture_output=True, check=True, text=True)
    extensions = tuple("." + extension for extension in listed.stdout.split())
    found = set()
    for where, _folders, files in os.walk(folder):
        for name in files:
            if name.lower().endswith(extensions):
                found.add(os.path.join(where, name))
    return found


def main():
    records, folder, tool = sys.argv[1:4]
    with open(records, encoding="utf-8") as f:
        paths = [json.loads(line)["input"]["path"] for line in f if line.strip()]
    expected = model_files(folder, tool)
    twice = sorted({path for path in paths if paths.count(path) > 1})
    missing = sorted(expected - set(paths))
    extra = sorted(set(paths) - expected)
    for label, items in (("twice", twice), ("missing", missing), ("not a model file", extra)):
        for item in items:
            print(f"{label}: {item}")
    if twice or missing or extra:
        sys.exit(1)
    print(f"{len(paths)} records, one for each of the {len(expected)} model files")


if __name__ == "__main__":
    main()
