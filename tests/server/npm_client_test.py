#!/usr/bin/env python3
"""npm's fastcgi-client straight on the workers' Unix socket, as a Node.js
application would use the shop: it asks FCGI_GET_VALUES first and keeps to
what it hears, opens a connection for each request and drops an answer
whose connection did not end cleanly. Every answer of the stream must be the
shop's page, with several requests at once.

    npm_client_test.py --build BUILD_DIR --work WORK_DIR [--requests N]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import ServedSite  # noqa: E402

ARGS = None
MODULES = None  # fastcgi-client's node_modules, installed before the tests
HERE = Path(__file__).resolve().parent / "npm-client"
WORKERS = 4
SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
CLIENTS = 4


# npm's codes for a registry it cannot reach or whose certificate it cannot
# trust (a site's proxy whose authority this machine lacks): the client
# cannot be had here, which says nothing of the shop.
UNREACHABLE = ("ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT",
               "ENETUNREACH", "SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
               "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "CERT_HAS_EXPIRED", "DEPTH_ZERO_SELF_SIGNED_CERT")
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test


class RegistryUnreachable(Exception):
    pass


def install_client(work):
    """fastcgi-client at the version locked beside this script, in work/npm."""
    modules = Path(work) / "npm"
    modules.mkdir(parents=True, exist_ok=True)
    lock = (HERE / "package-lock.json").read_bytes()
    installed = modules / "package-lock.json"
    if (not installed.exists() or installed.read_bytes() != lock
            or not (modules / "node_modules" / "fastcgi-client").is_dir()):
        for name in ("package.json", "package-lock.json"):
            shutil.copy(HERE / name, modules / name)
        # Node trusts only the certificates built into it: the system's own
        # list (which holds a site's own authorities, a proxy's among them)
        # is added, as Debian's curl and Python use it.
        environment = dict(os.environ)
        if "NODE_EXTRA_CA_CERTS" not in environment and Path(SYSTEM_CERTIFICATES).is_file():
            environment["NODE_EXTRA_CA_CERTS"] = SYSTEM_CERTIFICATES
        done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                              cwd=modules, env=environment, capture_output=True, text=True)
        if done.returncode != 0:
            # "npm ERR! code X" (npm 9, Debian's) or "npm error code X".
            codes = re.findall(r"^npm (?:ERR!|error) code (\S+)$", done.stderr, re.M)
            if codes and codes[0] in UNREACHABLE:
                raise RegistryUnreachable(f"npm cannot fetch fastcgi-client from its registry "
                                          f"({codes[0]})")
            raise RuntimeError(f"npm ci failed:\n{done.stdout}{done.stderr}")
    return modules / "node_modules"


class NpmClientTest(unittest.TestCase):
    def test_a_stream_of_concurrent_requests_loses_no_answer(self):
        modules = MODULES
        with ServedSite(ARGS.build, "nginx", options=["--workers", str(WORKERS)]) as site:
            run = subprocess.run(
                ["node", str(HERE / "stream.cjs"), str(site.site / "run" / "kupec.sock"),
                 str(ARGS.requests), str(CLIENTS), "npm.example"],
                env=dict(os.environ, NODE_PATH=str(modules)), capture_output=True, text=True,
                timeout=600)
            self.assertEqual(run.returncode, 0, run.stderr)
            result = json.loads(run.stdout.strip().splitlines()[-1])
            print(f"[ figures  ] npm fastcgi-client on a Unix socket, {CLIENTS} at once: "
                  f"{result['served']} of {ARGS.requests} served, {result['lost']} lost, "
                  f"learned {result['learned']}", file=sys.stderr)
            # What a worker takes at once, as FCGI_GET_VALUES told it.
            self.assertEqual(result["learned"]["maxConns"], 64)
            self.assertEqual(result["errors"], {})
            self.assertEqual((result["served"], result["lost"]), (ARGS.requests, 0))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--requests", type=int, default=10000)
    ARGS, rest = parser.parse_known_args()
    global MODULES
    try:
        MODULES = install_client(ARGS.work)
    except RegistryUnreachable as reason:
        print(f"npm_fastcgi_client: SKIPPED: {reason}", flush=True)
        return SKIPPED
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    sys.exit(main())
