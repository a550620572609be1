#!/usr/bin/env python3
"""The symbol order check (hot_functions_test.py) catches what it is for:
given the list with a renamed function's old name added and a function the
catalog request runs taken out, it fails and names both; names that only
another build type has, and the C library's, do not fail it."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Fixtures: a shop function that no longer exists (its old name), and a file-local
# one whose name is not in the sources.
GONE = "_ZN5kupec13IsRegularFileEi"
GONE_LOCAL = "_ZN5kupec12_GLOBAL__N_114LockFileAtPathEv"
# Passes although absent: the C++ library's, and a local copy of a function still written.
ABSENT_BUT_FINE = [
    "_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJiEEEvN9__gnu_cxx17__normal_iteratorIPiS1_EEDpOT_",
    "_ZN5kupec12_GLOBAL__N_111BuildFilterERKNS_22TSystemCallFilterRulesE.constprop.7",
]
TAKEN_OUT = "_ZN5kupec16TCGIXApplication13HandleRequestERNS_11TWebRequestERNS_12TWebResponseE"


def run_check(build, list_path):
    return subprocess.run([sys.executable, os.path.join(HERE, "hot_functions_test.py"), "--build",
                           build, "--list", list_path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", required=True)
    args = parser.parse_args()
    with open(args.list) as f:
        lines = f.read().splitlines()
    if TAKEN_OUT not in lines:
        print("the list lacks %s, which the catalog request runs" % TAKEN_OUT)
        return 1
    doctored = [line for line in lines if line != TAKEN_OUT] + [GONE, GONE_LOCAL] + ABSENT_BUT_FINE
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write("\n".join(doctored) + "\n")
        f.flush()
        result = run_check(args.build, f.name)
    if "could not be traced" in result.stdout:
        print(result.stdout)
        return 77  # this machine refuses ptrace: the check itself skips
    stale_part, _, missing_part = result.stdout.partition("functions of the shop that")
    failures = []
    if result.returncode != 1:
        failures.append("exit status %d, not 1" % result.returncode)
    for name in (GONE, GONE_LOCAL):
        if name not in stale_part:
            failures.append("the stale name %s is not reported" % name)
    for name in ABSENT_BUT_FINE:
        if name in result.stdout:
            failures.append("%s is reported, though only this build lacks it" % name)
    if TAKEN_OUT not in missing_part:
        failures.append("the missing %s is not reported" % TAKEN_OUT)
    if failures:
        print("\n".join(failures))
        print("\nThe check's output:\n" + result.stdout)
        return 1
    print("the doctored list fails the check, with the two stale names and the missing one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
