#!/usr/bin/python3
"""Checks that a file of model-inspect records covers a folder: one record
for every model file that `model-inspect --batch FOLDER` would take (the
extensions the installed library reads, links to folders not followed), no
record twice, and none for anything else. Paths are compared as their exact
bytes (a record's "path_bytes" where the name is not UTF-8).

check_coverage.py RECORDS FOLDER TOOL
"""
import collections
import json
import os
import subprocess
import sys


def model_files(folder, tool):
    listed = subprocess.run([tool, "--list-formats"], capture_output=True, check=True, text=True)
    extensions = tuple(b"." + extension.encode() for extension in listed.stdout.split())
    found = set()
    for where, _folders, files in os.walk(os.fsencode(folder)):
        for name in files:
            if name.lower().endswith(extensions):
                found.add(os.path.join(where, name))
    return found


def recorded_path(record):
    given = record["input"]
    if "path_bytes" in given:
        return bytes.fromhex(given["path_bytes"])
    return os.fsencode(given["path"])


def say(label, path):
    sys.stdout.buffer.write(label.encode() + b": " + path + b"\n")


def main():
    records, folder, tool = sys.argv[1:4]
    with open(records, "rb") as f:
        counts = collections.Counter(recorded_path(json.loads(line)) for line in f if line.strip())
    expected = model_files(folder, tool)
    twice = sorted(path for path, count in counts.items() if count > 1)
    missing = sorted(expected - counts.keys())
    extra = sorted(counts.keys() - expected)
    for label, items in (("twice", twice), ("missing", missing), ("not a model file", extra)):
        for item in items:
            say(label, item)
    sys.stdout.flush()
    if twice or missing or extra:
        sys.exit(1)
    print(f"{sum(counts.values())} records, one for each of the {len(expected)} model files")


if __name__ == "__main__":
    main()
