#!/usr/bin/env python3
"""Checks programs/hot_functions.txt, the order the linker places the CGI
program's functions in, against the program as built:

- every name in the list still names a function of the program (a renamed
  or removed function leaves a name that places nothing);
- every function of the shop that the catalog request runs is in the list
  (new code on the request's way would otherwise land outside the few
  windows of code that a request faults in, and nothing would say so).

Names of the C library's and the C++ runtime's functions are not required:
which string functions run depends on the processor. Which functions local
to a file the optimiser keeps whole, and which copies it makes of one
(".cold", ".constprop.0", ".isra.0", ".part.0"), depends on the build type:
the list holds the names of every build type it was written from. So a
local name that this build lacks passes when the function is still in the
sources: its name, followed by "(", in a file of the shop. The message says
how to write the list again.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "harness"))
from cgi_cases import Case, Site, capture  # noqa: E402
from function_trace import Symbols, functions_run  # noqa: E402

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test
UNTRACED = "The catalog request could not be traced (ptrace refused?): its functions are not checked."
COMPILER_COPY = re.compile(r"\.(cold|constprop|isra|part|lto_priv)(\.\d+)*")
WRITE_AGAIN = ("Write it again from the Release build and this one:\n"
               "  bench/hot_functions.py --build %s > programs/hot_functions.txt")


def listed_names(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def function_of(name):
    """The function a compiler-made copy was made from (the name itself otherwise)."""
    return COMPILER_COPY.split(name, 1)[0]


def is_shop_function(name):
    return name == "main" or "5kupec" in name


def is_cxx_library(name):
    """A function of the C++ library (namespace std), instantiated or kept
    out of line as the optimiser chose."""
    return name.startswith(("_ZNSt", "_ZNKSt", "_ZSt"))


def split_top_level(text, separator):
    """Splits at separator outside (), <>, [] and {}."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            start = i + len(separator)
            i = start
            continue
        i += 1
    parts.append(text[start:])
    return parts


def strip_groups(text, opening, closing):
    """Drops every bracketed group (nested ones too) from text."""
    out, depth = [], 0
    for c in text:
        if c == opening:
            depth += 1
        elif c == closing:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def written_name(demangled):
    """The name a function goes by in the sources:
    "kupec::(anonymous namespace)::FilterProgram::Load(unsigned int)" -> "Load";
    a constructor, destructor or lambda goes by its class or its function."""
    # The qualified name is the last blank-separated piece before the arguments
    # (a template function's mangled name also gives its return type).
    qualified = split_top_level(demangled, " ")
    qualified = [q for q in qualified if "(" in q or q == qualified[-1]][0]
    components = [strip_groups(strip_groups(c, "(", ")"), "<", ">").lstrip("~")
                  for c in split_top_level(qualified, "::")]
    named = [c for c in components
             if c and re.fullmatch(r"[A-Za-z_]\w*", c) and c not in ("kupec", "std")
             and not c.startswith("operator")]
    return named[-1] if named else ""


def in_sources(identifier, sources):
    pattern = re.compile(r"\b%s\s*[(<]|\b(class|struct)\s+%s\b" % (re.escape(identifier),
                                                                re.escape(identifier)))
    return any(pattern.search(text) for text in sources)


def shop_sources():
    texts = []
    for folder in ("platform", "gateway", "dispatch", "shop", "store", "web", "programs"):
        for path in glob.glob(os.path.join(SOURCE_DIR, folder, "*.[ch]*")):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    return texts


def stale_names(names, symbols):
    """Names that place nothing: not in this build, and not a function that
    another build type keeps whole where this one does not."""
    absent = [n for n in names if n not in symbols.defined and not is_cxx_library(n)]
    if not absent:
        return []
    demangled = subprocess.run(["c++filt"], input="\n".join(function_of(n) for n in absent),
                               stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()
    sources = shop_sources()
    return [n for n, d in zip(absent, demangled)
            if not (n.startswith("_Z") and written_name(d) and in_sources(written_name(d), sources))]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build directory with KupecCGI.exe")
    parser.add_argument("--list", required=True, help="the symbol order list")
    args = parser.parse_args()
    program = os.path.join(os.path.abspath(args.build), "KupecCGI.exe")
    names = listed_names(args.list)
    symbols = Symbols(program)
    problems = []

    stale = stale_names(names, symbols)
    if stale:
        problems.append("%d names in the list name no function of %s:\n  %s" % (
            len(stale), program, "\n  ".join(stale)))

    with tempfile.TemporaryDirectory() as scratch:
        site = Site(os.path.join(scratch, "site"))
        catalog = Case(site, "catalog", "GET", "", expect=b"Afterburner Enhancer")
        answer = capture(program, catalog, site)
        if catalog.expect not in answer.page:
            problems.append("the catalog request did not answer with the catalog page")
        ran = functions_run(program, [catalog], site)
    listed = set(names)
    missing = [n for n in ran if is_shop_function(n) and n not in listed]
    if missing:
        problems.append("%d functions of the shop that the catalog request runs are not in "
                        "the list:\n  %s" % (len(missing), "\n  ".join(missing)))
    shop_ran = sum(1 for n in ran if is_shop_function(n))

    if not ran:
        # The request ran untraced: this machine refuses ptrace (a container's
        # policy, say), so what it runs is not known here.
        print(UNTRACED)
        if not problems:
            return SKIPPED
    if problems:
        print("programs/hot_functions.txt does not fit the program.\n")
        print("\n\n".join(problems))
        print()
        builds = ["build-bench", os.path.relpath(os.path.abspath(args.build), SOURCE_DIR)]
        print(WRITE_AGAIN % " --build ".join(dict.fromkeys(builds)))
        return 1
    print("%d names, all functions of the program; the catalog request ran %d functions, "
          "%d of them the shop's, all listed" % (len(names), len(ran), shop_ran))
    return 0


if __name__ == "__main__":
    sys.exit(main())
