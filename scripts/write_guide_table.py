"""Writes the guide's table of plan-class properties from what the property tests found.

    QUOR_GUIDE_TABLE_FOUND=/tmp/found pytest tests/python/test_py_plan_properties.py
    python scripts/write_guide_table.py /tmp/found

Each test that checks a column of the table against its own outcome writes that outcome, class by
class, to the folder named by QUOR_GUIDE_TABLE_FOUND (one JSON file a column); this script puts
the columns it finds there into docs/guide.md and leaves the others as they stand. The tests then
pass against the table as written.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

GUIDE = Path(__file__).resolve().parents[1] / "docs" / "guide.md"
TABLE = "## Every plan class: empty selections, cut molecules, triclinic cells and Ctrl-C"


def main(folder: str) -> int:
    found = {int(p.stem): json.loads(p.read_text()) for p in Path(folder).glob("*.json")}
    text = GUIDE.read_text()
    head, rest = text.split(TABLE, 1)
    section, sep, tail = rest.partition("\n## ")
    lines = section.split("\n")
    rows = [k for k, line in enumerate(lines) if line.startswith("|")]
    header = [c.strip() for c in lines[rows[0]].strip("|").split("|")]
    names = sorted({n for column in found.values() for n in column})
    old = {}
    for k in rows[2:]:
        cells = [c.strip() for c in lines[k].strip("|").split("|")]
        old[cells[0].strip("`")] = cells[1:]
    missing = [n for n in names if n not in old and len(found) < len(header) - 1]
    if missing:
        print(f"write_guide_table: no row for {missing} and not every column found", file=sys.stderr)
        return 1
    # Rows in the order the tests list the classes (the module's own order).
    order = list(next(iter(found.values())))
    table = []
    for n in order:
        cells = list(old.get(n, []))
        cells += [""] * (len(header) - 1 - len(cells))  # a column added to the header
        for column, words in found.items():
            cells[column] = words[n]
        table.append("| `" + n + "` | " + " | ".join(cells) + " |")
    lines[rows[2]:rows[-1] + 1] = table
    GUIDE.write_text(head + TABLE + "\n".join(lines) + sep + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
