#!/usr/bin/env python3
"""Measures the CGI program as a web server runs it: one whole process per
request, side by side with a floor program, and with carts of growing size.

Run through bench/run, which builds the programs first. Prints a Markdown
report; exits 1 when a target is missed (timing targets on a loaded machine
can miss by noise alone: the report shows the spread and the load).
"""

import argparse
import collections
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "harness"))
from cgi_cases import Case, Site, capture  # noqa: E402

SIZES = (10, 1000, 10000, 100000)

ADD_BODY = b"zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku"
VIEW_BODY = b"posun=N%E1kupn%ED+ko%9A%EDk"
PAY_BODY = b"zaplat=Zaplatit+n%E1kup"
REMOVE_BUTTON = b"vyhod=Vyhodit+z+ko%9A%EDku"


def removal_body(entries, step):
    """The body a browser posts with every step-th checkbox ticked."""
    fields = [b"%04X=yes" % k for k in range(0, entries, step)]
    fields.append(REMOVE_BUTTON)
    return b"&".join(fields)


def entries_left_by_removal(entries, step):
    """What the removal rules leave: a checkbox name of five hex digits
    (entry 65536 on) has no "yes" at characters 6 to 8 and removes nothing."""
    removed = len(range(0, min(entries, 0x10000), step))
    return entries - removed


# The measured processes run at a raised priority when the system allows it
# (root, or a raised RLIMIT_NICE): on a machine shared with builds they then
# wait less for a processor, so wall times say more about the programs.
# The program and the floor get the same priority.
PRIORITY = -10


def priority_allowed():
    """Whether a child may raise its priority (tried in a child of its own)."""
    try:
        pid = os.fork()
        if pid == 0:
            try:
                os.nice(PRIORITY)
                os._exit(0)
            except OSError:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    except OSError:
        return False


def raise_priority():
    try:
        os.nice(PRIORITY)
    except OSError:
        pass


def run_alternating(runner, site, commands, runs, warmup, raised=False):
    """commands: (label, case, argv). Returns label -> list of samples."""
    argv = [runner, "-n", str(runs), "-w", str(warmup)]
    for label, case, command in commands:
        argv += ["--", label, *case.runner_options(), *command]
    result = subprocess.run(argv, stdout=subprocess.PIPE, cwd=site.root, env={}, check=True,
                            text=True, preexec_fn=raise_priority if raised else None)
    samples = collections.defaultdict(list)
    failed = set()
    for line in result.stdout.splitlines():
        label, _, wall_ns, cpu_us, rss_kb, faults, status = line.split()
        samples[label].append({"wall_us": int(wall_ns) / 1000.0, "cpu_us": float(cpu_us),
                               "rss_kb": int(rss_kb), "faults": int(faults),
                               "status": int(status)})
        if int(status) != 0:
            failed.add(label)
    if failed:
        sys.exit("runs that did not exit with 0: %s" % ", ".join(sorted(failed)))
    return samples


def median(samples, key):
    return statistics.median(s[key] for s in samples)


def spread(samples, key):
    values = sorted(s[key] for s in samples)
    return values[len(values) // 10], values[(len(values) * 9) // 10]


def callgrind_instructions(program, case, site, args=()):
    """(instructions in all, instructions outside main) for one run."""
    out = os.path.join(site.fixtures, "callgrind.out")
    case.reset()
    with open(case.input, "rb") as body:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        program, *args], stdin=body, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=case.env, cwd=site.root, check=True)
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              check=False).stdout
    in_main = None
    for line in annotate.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*[:\s]main\s\[", line)
        if m:
            in_main = int(m.group(1).replace(",", ""))
            break
    os.remove(out)
    outside = total - in_main if (total is not None and in_main is not None) else None
    return total, outside


def link_kind(program):
    with open(program, "rb") as f:
        elf = f.read()
    # PT_INTERP names the dynamic loader; without it the kernel starts the program itself.
    dynamic = b"ld-linux" in elf[:4096]
    return "dynamic (loader runs first)" if dynamic else "static (no loader)"


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "no build type"
    except OSError:
        pass
    return "unknown build type"


def machine_facts():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "load": " ".join("%.2f" % x for x in os.getloadavg()),
    }


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return "{:,.{}f}".format(value, digits)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True,
                        help="build directory with KupecCGI.exe and bench/{floor,runner}")
    parser.add_argument("--runs", type=int, default=300,
                        help="alternating runs per request for the start-up figures")
    parser.add_argument("--scale-runs", type=int, default=0,
                        help="runs per cart size (default: by size)")
    parser.add_argument("--no-scaling", action="store_true", help="only the one-request figures")
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES),
                        help="cart sizes, comma-separated, rising; the last two give the ratio")
    parser.add_argument("--no-callgrind", action="store_true", help="no instruction counts")
    parser.add_argument("--normal-priority", action="store_true",
                        help="run the measured processes at the normal priority")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=PROGRAM",
                        help="another build of the program to run in the same turns")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    program = os.path.join(build, "KupecCGI.exe")
    floor = os.path.join(build, "bench", "floor")
    confined_floor = os.path.join(build, "bench", "confined_floor")
    runner = os.path.join(build, "bench", "runner")
    sizes = [int(s) for s in args.sizes.split(",") if s]
    if args.no_scaling:
        sizes = []
    extras = [(a.split("=", 1)[0], os.path.abspath(a.split("=", 1)[1])) for a in args.also]
    use_callgrind = not args.no_callgrind and shutil.which("valgrind") is not None
    site = Site(os.path.join(build, "bench-site"))
    raised = not args.normal_priority and priority_allowed()
    facts_before = machine_facts()
    started = time.time()
    failures = []
    out = []

    def target(text, ok):
        out.append("| %s | %s |" % (text, "met" if ok else "**missed**"))
        if not ok:
            failures.append(text)

    out.append("# Benchmark report")
    out.append("")
    out.append("- program: `%s`, %s build, %s, %s bytes" % (
        os.path.relpath(program), build_type(build), link_kind(program),
        fmt(os.path.getsize(program))))
    for name, path in extras:
        out.append("- %s: `%s`, %s, %s bytes" % (name, os.path.relpath(path), link_kind(path),
                                                  fmt(os.path.getsize(path))))
    out.append("- floor: `%s`, %s, %s bytes" % (os.path.relpath(floor), link_kind(floor),
                                                 fmt(os.path.getsize(floor))))
    out.append("- machine: %s, %d cores, Linux %s, load average at start %s" %
               (facts_before["cpu"], facts_before["cores"], facts_before["kernel"],
                facts_before["load"]))
    out.append("- measured processes: %s" % (
        "raised priority (nice %d), program and floor alike" % PRIORITY if raised
        else "normal priority"))
    out.append("")

    # ---- 1. One request against the floor ------------------------------
    requests = [
        Case(site, "catalog", "GET", "", expect=b"Afterburner Enhancer"),
        Case(site, "add-10", "POST", "/VhoditDoKosiku", ADD_BODY, entries=10,
             expect=b"Gun Coolant Mk II"),
        Case(site, "view-10", "POST", "/InformaceOKosiku", VIEW_BODY, entries=10,
             expect=b"name=\"0009\""),
        Case(site, "success", "GET", "/Uspech", expect=b"SETem"),
    ]
    answers = {case.name: capture(program, case, site) for case in requests}
    commands = []
    for case in requests:
        page_bytes = len(answers[case.name].page)
        commands.append((case.name, case, [program]))
        for name, path in extras:
            commands.append((case.name + "/" + name, case, [path]))
        commands.append((case.name + "/floor", case, [floor, str(page_bytes)]))
        commands.append((case.name + "/confined-floor", case, [confined_floor, str(page_bytes)]))
    samples = run_alternating(runner, site, commands, args.runs, warmup=5, raised=raised)

    out.append("## One request against the floor")
    out.append("")
    out.append("Medians of %d runs each, %s and the floor taking turns; "
               "10th to 90th percentile in brackets. Ratio: program / floor." %
               (args.runs, "the programs" if extras else "the program"))
    out.append("")
    out.append("| request | answer | page bytes | wall µs program | wall µs floor | wall ratio "
               "| CPU µs program | CPU µs floor | CPU ratio | minor faults program / floor |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratios = {}
    low_ratios = {}
    real_pages = {}
    for case in requests:
        a = answers[case.name]
        real_pages[case.name] = case.expect is not None and case.expect in a.page
        base = samples[case.name + "/floor"]
        for name in [""] + [name for name, _ in extras]:
            mine = samples[case.name + ("/" + name if name else "")]
            wall, wall_floor = median(mine, "wall_us"), median(base, "wall_us")
            cpu, cpu_floor = median(mine, "cpu_us"), median(base, "cpu_us")
            if not name:
                ratios[case.name] = (wall / wall_floor, cpu / cpu_floor)
                low_ratios[case.name] = (spread(mine, "wall_us")[0] / spread(base, "wall_us")[0],
                                         spread(mine, "cpu_us")[0] / spread(base, "cpu_us")[0])
            out.append("| %s | %s%s | %s | %s (%s–%s) | %s (%s–%s) | %.2f | %s (%s–%s) | %s (%s–%s) "
                       "| %.2f | %d / %d |" % (
                           case.name + (" (%s)" % name if name else ""), a.status,
                           "" if real_pages[case.name] else " (not the shop's page)",
                           fmt(len(a.page)), fmt(wall), *map(fmt, spread(mine, "wall_us")),
                           fmt(wall_floor), *map(fmt, spread(base, "wall_us")),
                           wall / wall_floor, fmt(cpu), *map(fmt, spread(mine, "cpu_us")),
                           fmt(cpu_floor), *map(fmt, spread(base, "cpu_us")), cpu / cpu_floor,
                           median(mine, "faults"), median(base, "faults")))
    out.append("")

    # The same requests against the confined floor: the floor paying what
    # every shop process pays the kernel for its confinement (bench/floor.c).
    out.append("Against the confined floor (Landlock with one rule beneath Hosts/, "
               "no_new_privs, a seccomp filter of one instruction), the plain floor's "
               "ratios beside:")
    out.append("")
    out.append("| request | wall µs confined floor | wall ratio | CPU µs confined floor "
               "| CPU ratio | wall ratio, plain floor | CPU ratio, plain floor |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    confined_ratios = {}
    for case in requests:
        mine = samples[case.name]
        base = samples[case.name + "/confined-floor"]
        wall, wall_floor = median(mine, "wall_us"), median(base, "wall_us")
        cpu, cpu_floor = median(mine, "cpu_us"), median(base, "cpu_us")
        confined_ratios[case.name] = (wall / wall_floor, cpu / cpu_floor)
        out.append("| %s | %s (%s–%s) | %.2f | %s (%s–%s) | %.2f | %.2f | %.2f |" % (
            case.name, fmt(wall_floor), *map(fmt, spread(base, "wall_us")), wall / wall_floor,
            fmt(cpu_floor), *map(fmt, spread(base, "cpu_us")), cpu / cpu_floor,
            *ratios[case.name]))
    out.append("")

    if use_callgrind:
        out.append("Instructions per request (`valgrind --tool=callgrind`, user space "
                   "only: the kernel's exec, page faults and exit are not counted; "
                   "repeatable on a loaded machine):")
        out.append("")
        out.append("| request | program | of which outside main | floor | ratio |")
        out.append("|---|---:|---:|---:|---:|")
        for case in requests:
            ftotal, _ = callgrind_instructions(floor, case, site,
                                               [str(len(answers[case.name].page))])
            for name, path in [("", program)] + extras:
                total, outside = callgrind_instructions(path, case, site)
                out.append("| %s | %s | %s | %s | %.2f |" % (
                    case.name + (" (%s)" % name if name else ""), fmt(total), fmt(outside),
                    fmt(ftotal), total / ftotal))
        out.append("")

    # ---- 2. Growth with the cart ----------------------------------------
    actions = [
        ("view", "/InformaceOKosiku", lambda n: VIEW_BODY, None),
        ("payment", "/PlatitSETem", lambda n: PAY_BODY, None),
        ("remove every entry", "/VymazKosik", lambda n: removal_body(n, 1), 1),
        ("remove every other entry", "/VymazKosik", lambda n: removal_body(n, 2), 2),
    ]
    scale = {}
    instruction_rows = []
    if sizes:
        out.append("## Growth with the cart")
        out.append("")
        out.append("Median wall time per request and per cart entry; the ratio is the "
                   "%s-entry case over the %s-entry case (linear growth gives %g)." %
                   (fmt(sizes[-1]), fmt(sizes[-2]), sizes[-1] / sizes[-2]))
        out.append("")
        header = "| action | " + " | ".join("%s entries: ms (µs/entry)" % fmt(n) for n in sizes)
        header += " | ratio | result |"
        out.append(header)
        out.append("|---|" + "---:|" * len(sizes) + "---:|---|")
        for action, path, body_of, step in actions:
            cases = []
            for n in sizes:
                case = Case(site, "%s-%d" % (action.replace(" ", "-"), n), "POST", path,
                            body_of(n), entries=n)
                cases.append(case)
            # Check the answers (and what a removal leaves) once per size.
            notes = []
            answer_of = {}
            for case in cases:
                a = capture(program, case, site)
                answer_of[case.entries] = a
                if not a.status.startswith("200"):
                    notes.append("%s: %s" % (fmt(case.entries), a.status))
                elif step is not None:
                    left = entries_left_by_removal(case.entries, step)
                    lines = 0
                    if os.path.exists(site.cart_path):
                        with open(site.cart_path, "rb") as f:
                            lines = f.read().count(b"\r\n")
                    if lines != 3 * left:
                        notes.append("%s: %d entries left, the rules leave %d" %
                                     (fmt(case.entries), lines // 3, left))
            runs = args.scale_runs
            measured = {}
            # Small carts alone; the two largest in turns, so their ratio shares the drift.
            for group in ([c] for c in cases[:-2]):
                n = group[0].entries
                r = runs or (40 if n <= 1000 else 15)
                measured.update(run_alternating(runner, site,
                                                [(str(c.entries), c, [program]) for c in group],
                                                r, warmup=2, raised=raised))
            r = runs or 7
            measured.update(run_alternating(runner, site,
                                            [(str(c.entries), c, [program]) for c in cases[-2:]],
                                            r, warmup=1, raised=raised))
            cells = []
            for case in cases:
                s = measured[str(case.entries)]
                wall = median(s, "wall_us")
                scale[(action, case.entries)] = {"wall_us": wall, "rss_kb": median(s, "rss_kb"),
                                                 "page": len(answer_of[case.entries].page),
                                                 "cart": case.cart_size}
                cells.append("%s (%s)" % (fmt(wall / 1000.0, 2), fmt(wall / case.entries, 2)))
            ratio = (scale[(action, sizes[-1])]["wall_us"] / scale[(action, sizes[-2])]["wall_us"])
            scale[(action, "ratio")] = ratio
            scale[(action, "real")] = all(a.status.startswith("200") for a in answer_of.values())
            out.append("| %s | %s | %.1f | %s |" % (action, " | ".join(cells), ratio,
                                                      "; ".join(notes) if notes else "as the rules say"))
            if use_callgrind:
                counts = [callgrind_instructions(program, c, site)[0] for c in cases]
                instruction_rows.append((action, counts))
        out.append("")
        if instruction_rows:
            out.append("Instructions per request (callgrind) and per entry:")
            out.append("")
            out.append("| action | " + " | ".join("%s entries" % fmt(n) for n in sizes) + " | ratio |")
            out.append("|---|" + "---:|" * len(sizes) + "---:|")
            for action, counts in instruction_rows:
                out.append("| %s | %s | %.1f |" % (action, " | ".join(
                    "%s (%s)" % (fmt(c), fmt(c / n)) for c, n in zip(counts, sizes)),
                    counts[-1] / counts[-2]))
            out.append("")

    # ---- 3. Peak memory ---------------------------------------------------
    out.append("## Peak memory")
    out.append("")
    out.append("Maximum resident set of the process (from `wait4`), against what it must "
               "hold: the page it writes and, for a cart page, the cart file.")
    out.append("")
    out.append("| request | peak KiB | page KiB | cart file KiB | peak / (page + cart) |")
    out.append("|---|---:|---:|---:|---:|")
    catalog_rss = median(samples["catalog"], "rss_kb")
    floor_rss = median(samples["catalog/floor"], "rss_kb")
    catalog_page = len(answers["catalog"].page)
    out.append("| catalog | %s | %s | – | %.0f |" % (fmt(catalog_rss), fmt(catalog_page / 1024, 1),
                                                   catalog_rss * 1024 / max(catalog_page, 1)))
    out.append("| floor, same page | %s | %s | – | %.0f |" % (
        fmt(floor_rss), fmt(catalog_page / 1024, 1), floor_rss * 1024 / max(catalog_page, 1)))
    view_big = scale.get(("view", sizes[-1])) if sizes else None
    mem_ratio = None
    if view_big:
        held = view_big["page"] + view_big["cart"]
        mem_ratio = view_big["rss_kb"] * 1024 / held
        out.append("| view, %s entries | %s | %s | %s | %.2f |" % (
            fmt(sizes[-1]), fmt(view_big["rss_kb"]), fmt(view_big["page"] / 1024),
            fmt(view_big["cart"] / 1024), mem_ratio))
    out.append("")

    # ---- Targets ------------------------------------------------------------
    out.append("## Targets")
    out.append("")
    out.append("| target | |")
    out.append("|---|---|")
    wall_ratio, cpu_ratio = ratios["catalog"]
    wall_low, cpu_low = low_ratios["catalog"]
    real = "" if real_pages["catalog"] else ", not the shop's page"
    confined_wall, confined_cpu = confined_ratios["catalog"]
    target("catalog page wall time ≤ 1.05 × confined floor (now %.2f; %.2f × plain floor, "
           "%.2f at its 10th percentile%s)" % (confined_wall, wall_ratio, wall_low, real),
           confined_wall <= 1.05 and not real)
    target("catalog page CPU time ≤ 1.05 × confined floor (now %.2f; %.2f × plain floor, "
           "%.2f at its 10th percentile%s)" % (confined_cpu, cpu_ratio, cpu_low, real),
           confined_cpu <= 1.05 and not real)
    if len(sizes) >= 2 and sizes[-1] == 10 * sizes[-2]:
        for action, *_ in actions:
            r = scale[(action, "ratio")]
            real = scale[(action, "real")]
            target("%s: %s entries ≤ 12 × %s entries (now %.1f%s)" % (
                action, fmt(sizes[-1]), fmt(sizes[-2]), r, "" if real else ", not the shop's pages"),
                r <= 12 and real)
    big = scale.get(("remove every entry", 100000))
    if big:
        real = scale[("remove every entry", "real")]
        target("removal of every entry of 100,000 < 1 s (now %s ms%s)" % (
            fmt(big["wall_us"] / 1000), "" if real else ", not the shop's page"),
            big["wall_us"] < 1e6 and real)
    if mem_ratio is not None and sizes[-1] == 100000:
        real = scale[("view", "real")]
        target("peak memory of the 100,000-entry view ≤ 4 × (page + cart) (now %.2f%s)" % (
            mem_ratio, "" if real else ", not the shop's page"), mem_ratio <= 4 and real)
    out.append("")
    out.append("Load average at the end %s; %.0f s in all." % (machine_facts()["load"],
                                                              time.time() - started))
    if failures:
        out.append("")
        out.append("Wall times include waiting for a processor: on a loaded machine (load "
                   "average above the number of cores) they say more about the load than "
                   "about the programs; the CPU times and instruction counts hold.")
    print("\n".join(out))
    shutil.rmtree(site.root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
