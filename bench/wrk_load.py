"""wrk runs for the serving benchmarks: requests per second, the slowest
request and wrk's errors."""

import re
import subprocess

UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def milliseconds(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS_MS[m.group(2)]


def run(url, seconds, connections, threads=1, script=None, timeout_s=2):
    """One wrk run: {"rate", "max_ms", "p99_ms", "requests", "problems"}."""
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
               "--timeout", "%ds" % timeout_s, "--latency"]
    if script:
        command += ["-s", str(script)]
    out = subprocess.run(command + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not rate:
        raise RuntimeError("wrk printed no rate:\n" + out)
    # "Latency  1.20ms  0.50ms  12.34ms  90.00%": average, deviation, maximum.
    latency = re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    requests = re.search(r"(\d+) requests in", out)
    # Any error (socket errors, timeouts, non-2xx answers) spoils the figure.
    problems = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", out)
    return {"rate": float(rate.group(1)),
            "max_ms": milliseconds(latency.group(1)) if latency else None,
            "p99_ms": milliseconds(p99.group(1)) if p99 else None,
            "requests": int(requests.group(1)) if requests else 0,
            "problems": problems}
