#!/usr/bin/python3
"""Reads a CSV table from standard input with Python's csv module, as a
notebook or a spreadsheet import would, and writes it to standard output as
JSON: {"header": [names], "rows": [[numbers]]}, where a number that is not
finite is the string "inf", "-inf" or "nan", and an empty field (no value)
is null, as a spreadsheet leaves such a cell blank.

Exits 1, saying why on standard error, when the text is not a table of
numbers under a header: no header, a row with more or fewer fields than the
header, or a field that is not a number."""

import csv
import io
import json
import math
import sys


def number(field):
    if field == "":
        return None
    value = float(field)
    return value if math.isfinite(value) else str(value)


def main():
    text = sys.stdin.buffer.read().decode("ascii")
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    header = next(reader, None)
    if not header:
        print("csvTable: no header line", file=sys.stderr)
        return 1
    rows = []
    for row in reader:
        if len(row) != len(header):
            print(f"csvTable: line {reader.line_num} has {len(row)} fields, the header {len(header)}",
                  file=sys.stderr)
            return 1
        try:
            rows.append([number(field) for field in row])
        except ValueError as error:
            print(f"csvTable: line {reader.line_num}: {error}", file=sys.stderr)
            return 1
    json.dump({"header": header, "rows": rows}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
