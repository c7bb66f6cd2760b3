#!/usr/bin/env python3
"""Runs scripts/check-layers on one fixture tree and compares what it prints, stdout then
stderr, with the fixture's `expected` file; the check must succeed exactly when that file's
last line is "check-layers: ok ...". The page is the fixture's own architecture.md, else the
one beside this script.

    run_fixture.py CHECK FIXTURE"""
import os
import subprocess
import sys


def main():
    check, fixture = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    page = "architecture.md" if os.path.isfile(os.path.join(fixture, "architecture.md")) \
        else "../architecture.md"
    run = subprocess.run([sys.executable, check, ".", page], cwd=fixture, capture_output=True,
                         text=True, timeout=60)
    with open(os.path.join(fixture, "expected"), encoding="utf-8") as f:
        expected = f.read()
    got = run.stdout + run.stderr
    problems = []
    if got != expected:
        problems.append(f"printed:\n{got}expected:\n{expected}")
    should_pass = expected.rstrip("\n").split("\n")[-1].startswith("check-layers: ok")
    if (run.returncode == 0) != should_pass:
        problems.append(f"exit status {run.returncode}, expected "
                  f"{'0' if should_pass else 'not 0'}")
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
