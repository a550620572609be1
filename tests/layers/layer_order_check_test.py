#!/usr/bin/env python3
"""The layer order check (layer_order_test.py) catches what it is for: on a
copy of the top CMakeLists.txt with a few sources, each include that runs up
or across the layers fails it, named by file and line, and the includes the
layers may make do not."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Includes every layer may make: its own, those it builds on, the system's,
# and a header beside the file.
ALLOWED = {
    "web/web_request.cpp": ['"web/web_request.h"', '"platform/ascii.h"', "<sys/stat.h>"],
    "store/cart_store.cpp": ['"store/cart_names.h"', '"platform/file_handle.h"', '"beside.h"'],
    "shop/add_to_cart.cpp": ['"dispatch/action_item.h"', '"store/cart_store.h"',
                             '"web/web_request.h"', '"platform/ascii.h"', "<gtest/gtest.h>"],
    "programs/cgi_main.cpp": ['"gateway/application.h"', '"shop/web_module.h"',
                              '"pool/pool.h"'],
}

# (file, include, what the failure says)
PLANTED = [
    ("platform/error_log.cpp", '"web/web_request.h"', "web is a layer added after platform"),
    ("web/date_time.h", '"shop/catalog.h"', "shop is a layer added after web"),
    ("store/cart_store.cpp", '"web/web_request.h"', "web is not a layer under store"),
    ("store/nested/deep.h", "<shop/catalog.h>", "shop is a layer added after store"),
    ("shop/catalog_page.cpp", '"gateway/application.h"', "gateway is not a layer under shop"),
    ("pool/pool.cpp", '"store/cart_store.h"', "store is not a layer under pool"),
    ("dispatch/routing.cpp", '"deploy/images/gif.h"', "of deploy, which is no layer"),
    ("gateway/cgi.cpp", '"../store/cart_store.h"', "of .., which is no layer"),
]


def write(root, path, includes):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "a") as f:
        for include in includes:
            f.write("#include %s\n" % include)


def make_tree(root, cmake_text):
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(cmake_text)
    os.makedirs(os.path.join(root, "deploy", "images"))
    for path, includes in ALLOWED.items():
        write(root, path, includes)


def run_check(root):
    result = subprocess.run([sys.executable, os.path.join(HERE, "layer_order_test.py"),
                             "--source", root], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the project's top directory")
    args = parser.parse_args()
    with open(os.path.join(args.source, "CMakeLists.txt")) as f:
        cmake_text = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = os.path.join(scratch, "clean")
        os.makedirs(clean)
        make_tree(clean, cmake_text)
        code, output = run_check(clean)
        if code != 0:
            failures.append("the allowed includes fail the check:\n" + output)

        planted = os.path.join(scratch, "planted")
        os.makedirs(planted)
        make_tree(planted, cmake_text)
        for path, include, _ in PLANTED:
            write(planted, path, ['"platform/ascii.h"', include])
        code, output = run_check(planted)
        if code == 0:
            failures.append("the planted includes pass the check:\n" + output)
        for path, include, said in PLANTED:
            # Line 2 of a new file, or after the lines ALLOWED gave it.
            line = len(ALLOWED.get(path, [])) + 2
            expected = "%s:%d: includes %s" % (path, line, include.strip('"<>'))
            if not any(expected in found and said in found for found in output.splitlines()):
                failures.append("no failure '%s ... %s' in:\n%s" % (expected, said, output))

        # A comment that lists the layers in another order than they are added.
        swapped = os.path.join(scratch, "swapped")
        os.makedirs(swapped)
        make_tree(swapped, cmake_text.replace("add_subdirectory(store)\n", "").replace(
            "add_subdirectory(web)\n", "add_subdirectory(store)\nadd_subdirectory(web)\n"))
        code, output = run_check(swapped)
        if code == 0 or "CMakeLists.txt: the comment lists the layers" not in output:
            failures.append("a comment out of order with add_subdirectory passes:\n" + output)

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("the check fails on each of %d planted includes and passes the allowed ones"
          % len(PLANTED))
    return 0


if __name__ == "__main__":
    sys.exit(main())
