"""The fuzz page builds what it lists: its `cmake --build` line names every target of its table and
every target source of fuzz/, and the seed writers the page runs."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_build_line_names_every_target_the_table_lists_and_fuzz_holds():
    page = (ROOT / "fuzz" / "README.md").read_text()
    table = {name for row in re.findall(r"^\| (`fuzz_[^|]*)\|", page, re.M) for name in re.findall(r"`(fuzz_\w+)`", row)}
    build = page[page.index("cmake --build"):]
    build = build[:build.index("\n\n")]
    built = set(re.findall(r"\b(fuzz_\w+|quor_fuzz_\w+)\b", build))
    sources = {p.stem for p in (ROOT / "fuzz").glob("fuzz_*.cpp")}
    assert table == sources, (table ^ sources)
    assert built == sources | {"quor_fuzz_make_seeds", "quor_fuzz_make_contract_seeds"}, built ^ sources
    # The seed writers the page runs are built by that line too.
    assert set(re.findall(r"build/fuzz/fuzz/(quor_fuzz_\w+)", page)) <= built
