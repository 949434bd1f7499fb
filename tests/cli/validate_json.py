#!/usr/bin/env python3
"""Checks larkspur-update --json objects against the documented schema.

Usage: validate_json.py SCHEMA FILE...
Each FILE holds one object as the program printed it. Prints every problem
with the file's name and the path into the object; exits 1 when there is one.
"""
import json
import sys

import jsonschema


def main():
    schema_path, *files = sys.argv[1:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)

    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema, format_checker=validator_class.FORMAT_CHECKER)

    problems = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            try:
                instance = json.load(f)
            except json.JSONDecodeError as e:
                print(f"{path}: not JSON: {e}")
                problems += 1
                continue
        for error in sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(top)"
            print(f"{path}: {where}: {error.message}")
            problems += 1

    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
