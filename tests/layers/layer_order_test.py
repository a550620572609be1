#!/usr/bin/env python3
"""Every include of the layers' C++ sources runs down the layer order.

The top CMakeLists.txt adds the layers' directories in order and says in its
comment, one line per layer, what each builds on: the layers named in the
line's closing parenthesis ("store ... (platform only)", "shop ...
(dispatch, store)") together with what those build on, or, where it names
none, every layer added before it. A file of a layer may include its own
layer's headers and those of the layers it builds on. The check fails,
naming file and line, on an include of a layer added later, of a layer the
including one does not build on, and of a project directory that is no
layer; and on a comment that disagrees with the order of add_subdirectory.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
LAYER_LINE = re.compile(r"^#\s{2,}([a-z_]+)\s{2,}(.*)$")
ADD_SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\(\s*([A-Za-z0-9_./-]+)\s*\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class LayerPlan:
    """The layers in order and the layers each may include."""

    def __init__(self, order, allowed):
        self.order = order
        self.allowed = allowed


def read_plan(cmake_text, problems):
    added = ADD_SUBDIRECTORY.findall(cmake_text)
    described = []
    built_on = {}
    for line in cmake_text.splitlines():
        match = LAYER_LINE.match(line)
        if not match or match.group(1) not in added:
            continue
        name, text = match.groups()
        described.append(name)
        note = re.search(r"\(([^()]*)\)\s*$", text)
        words = re.findall(r"[a-z_]+", note.group(1)) if note else []
        built_on[name] = [word for word in words if word in added]
    if not described:
        problems.append("CMakeLists.txt: no comment lines naming the layers")
        return None
    order = [name for name in added if name in described]
    if order != described:
        problems.append("CMakeLists.txt: the comment lists the layers as %s, add_subdirectory "
                        "adds them as %s" % (", ".join(described), ", ".join(order)))
        return None
    allowed = {}
    for position, name in enumerate(order):
        below = order[:position]
        if not built_on[name]:
            allowed[name] = set(below) | {name}
            continue
        allowed[name] = {name}
        for base in built_on[name]:
            if base not in below:
                problems.append("CMakeLists.txt: %s is said to build on %s, which is added "
                                "after it" % (name, base))
                continue
            allowed[name] |= allowed[base]
    return LayerPlan(order, allowed)


def project_folders(root):
    return {entry for entry in os.listdir(root)
            if os.path.isdir(os.path.join(root, entry)) and not entry.startswith(".")}


def source_files(root, layer):
    for directory, subdirectories, files in os.walk(os.path.join(root, layer)):
        subdirectories.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def check_file(root, path, layer, plan, folders, problems):
    relative = os.path.relpath(path, root)
    with open(path, encoding="latin-1") as source:
        for number, line in enumerate(source, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, angled = match.groups()
            target = quoted or angled
            if "/" not in target:
                continue  # a header beside the file, or the system's
            folder = target.split("/", 1)[0]
            # <sys/stat.h> and <gtest/gtest.h> are no project folders; <shop/...> is.
            if angled and folder not in folders:
                continue
            where = "%s:%d: includes %s" % (relative, number, target)
            if folder not in plan.order:
                problems.append("%s, of %s, which is no layer (top CMakeLists.txt: %s)"
                                % (where, folder, ", ".join(plan.order)))
            elif folder not in plan.allowed[layer]:
                later = plan.order.index(folder) > plan.order.index(layer)
                problems.append("%s: %s %s %s" % (
                    where, folder, "is a layer added after" if later else "is not a layer under",
                    layer))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the project's top directory")
    args = parser.parse_args()
    root = os.path.abspath(args.source)
    problems = []
    with open(os.path.join(root, "CMakeLists.txt")) as cmake:
        plan = read_plan(cmake.read(), problems)
    if plan is not None:
        folders = project_folders(root)
        checked = 0
        for layer in plan.order:
            for path in source_files(root, layer):
                check_file(root, path, layer, plan, folders, problems)
                checked += 1
        if checked == 0:
            problems.append("no C++ sources found in the layers %s" % ", ".join(plan.order))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%s: every include runs down the layers" % ", ".join(plan.order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
