"""Counts of the tests that ran, from the JUnit files of ctest and pytest: passed, failed and skipped per suite
and in all, each skipped test with its reason. Exits 1 when a test failed or a file is missing.

    python scripts/test_summary.py C++=build/logs/ctest.xml Python=build/logs/pytest.xml
"""

from __future__ import annotations

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def count(path: Path) -> tuple[int, int, list[str]]:
    """Passed, failed and the skipped tests (with their reasons) of one JUnit file."""
    passed, failed, skipped = 0, 0, []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = ".".join(part for part in (case.get("classname"), case.get("name")) if part)
        if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
            failed += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            reason = case.find("skipped")
            message = (reason.get("message") or reason.text or "").strip() if reason is not None else ""
            skipped.append(f"{name}: {message.splitlines()[0] if message else 'skipped'}")
        else:
            passed += 1
    return passed, failed, skipped


def main(arguments: list[str]) -> int:
    total_passed, total_failed, total_skipped, missing = 0, 0, 0, False
    for argument in arguments:
        suite, _, file = argument.partition("=")
        path = Path(file)
        if not path.is_file():
            print(f"{suite}: no results ({path} was not written)")
            missing = True
            continue
        passed, failed, skipped = count(path)
        print(f"{suite}: {passed} passed, {failed} failed, {len(skipped)} skipped")
        for entry in skipped:
            print(f"   skipped {entry}")
        total_passed += passed
        total_failed += failed
        total_skipped += len(skipped)
    print(f"tests: {total_passed} passed, {total_failed} failed, {total_skipped} skipped")
    return 1 if total_failed or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
