#!/usr/bin/python3
"""Checks JSON records against the record schema with a real validator.

validate_records.py SCHEMA [RECORDS]: RECORDS (default: standard input)
holds one record per line. Prints one line per problem; exits 1 if any.
The schema itself is checked against the 2020-12 meta-schema first.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    source = open(sys.argv[2], encoding="utf-8") if len(sys.argv) > 2 else sys.stdin
    problems = 0
    for number, line in enumerate(source, 1):
        if not line.strip():
            continue
        for error in validator.iter_errors(json.loads(line)):
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"record {number} at /{where}: {error.message}")
            problems += 1
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
