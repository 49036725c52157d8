#!/usr/bin/env python3
"""Checks protocol lines against schema.json (JSON Schema 2020-12).

  check_schema.py --transcript FILE   every line of a test's transcript:
                                      "> " a request, "< " a helper's line
  check_schema.py --cases FILE        a table of lines that must pass or fail

Exits 0 when every line is as expected, 1 otherwise, naming each line that
is not.
"""
import argparse
import json
import pathlib
import sys

import jsonschema

SCHEMA = pathlib.Path(__file__).with_name("schema.json")


def validators():
    schema = json.loads(SCHEMA.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    line = jsonschema.Draft202012Validator(schema)
    request = jsonschema.Draft202012Validator(
        {"$ref": "#/$defs/request", "$defs": schema["$defs"]})
    return {"line": line, "request": request}


def problem(validator, text):
    """Why text is not an instance, or None when it is."""
    try:
        value = json.loads(text)
    except ValueError as e:
        return f"not JSON: {e}"
    errors = sorted(validator.iter_errors(value), key=lambda e: e.path)
    if not errors:
        return None
    best = jsonschema.exceptions.best_match(errors)
    return f"{best.message} (at {'/'.join(map(str, best.absolute_path))})"


def check_transcript(path, v):
    failures, counts = 0, {"request": 0, "line": 0}
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, raw in enumerate(f, 1):
            raw = raw.rstrip("\n")
            kind = {"> ": "request", "< ": "line"}.get(raw[:2])
            if kind is None:
                print(f"{path}:{n}: not a transcript line: {raw!r}")
                failures += 1
                continue
            counts[kind] += 1
            why = problem(v[kind], raw[2:])
            if why:
                print(f"{path}:{n}: {kind} {raw[2:]!r}: {why}")
                failures += 1
    print(f"{path}: {counts['request']} requests, {counts['line']} lines "
          f"from the helper, {failures} not as the schema says")
    return failures


def check_cases(path, v):
    failures = 0
    cases = json.loads(pathlib.Path(path).read_text())
    for c in cases:
        text = c["text"] if isinstance(c["text"], str) else json.dumps(
            c["text"], separators=(",", ":"))
        why = problem(v[c["def"]], text)
        if (why is None) != c["valid"]:
            want = "valid" if c["valid"] else "invalid"
            print(f"{c['def']} {text}: should be {want} ({c['why']})"
                  + (f": {why}" if why else ""))
            failures += 1
    print(f"{path}: {len(cases)} cases, {failures} failed")
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--transcript")
    p.add_argument("--cases")
    a = p.parse_args()
    v = validators()
    failures = 0
    if a.transcript:
        failures += check_transcript(a.transcript, v)
    if a.cases:
        failures += check_cases(a.cases, v)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
