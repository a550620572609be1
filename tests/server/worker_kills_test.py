#!/usr/bin/env python3
"""A crash loop under nginx: a random FastCGI worker is killed every 0.1 s
for 30 s while visitors ask for pages. kupec-pool starts workers again
however often they die, so nginx and serve-site never stop, and once the
kills stop the shop answers again within the pool's backoff limit.

    worker_kills_test.py --build BUILD_DIR
"""

import argparse
import http.client
import os
import random
import signal
import sys
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from served_site import PROGRAM_PATH, ServedSite  # noqa: E402

ARGS = None
WORKERS = 4
KILL_EVERY = 0.1  # seconds
KILLING = 30.0  # seconds
BACKOFF_LIMIT = 1.0  # kupec-pool's default, in seconds
SLACK = 0.5  # a worker's start on a busy machine
CATALOG_TITLE = b"<title>T.R.K. - Afterburner Enhancer</title>"


def live_children(parent):
    """The running (not yet reaped) children of a process, from /proc."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue  # ended meanwhile
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == parent and state != "Z":
            found.append(int(entry.name))
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def catalog(port, timeout=20):
    """The status of one catalog request, 0 when it got no answer."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", PROGRAM_PATH, headers={"Host": "kills.nginx.example"})
        response = connection.getresponse()
        body = response.read()
        return 200 if response.status == 200 and CATALOG_TITLE in body else response.status
    except (OSError, http.client.HTTPException):
        return 0
    finally:
        connection.close()


class WorkerKillsTest(unittest.TestCase):
    def test_a_crash_loop_never_stops_the_shop(self):
        with ServedSite(ARGS.build, "nginx", options=["--workers", str(WORKERS)]) as site:
            pool = int((site.site / "run" / "workers.pid").read_text())
            nginx = int((site.site / "run" / "server.pid").read_text())
            self.assertEqual(catalog(site.port), 200)
            deadline = time.monotonic() + 5
            while len(live_children(pool)) < WORKERS and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(live_children(pool)), WORKERS)

            # Visitors ask for pages all along.
            statuses = []
            killing = threading.Event()
            killing.set()

            def visitor():
                while killing.is_set():
                    statuses.append(catalog(site.port))

            visitors = [threading.Thread(target=visitor) for _ in range(2)]
            for thread in visitors:
                thread.start()
            kills = 0
            ends = time.monotonic() + KILLING
            try:
                while time.monotonic() < ends:
                    workers = live_children(pool)
                    if workers:
                        try:
                            os.kill(random.choice(workers), signal.SIGKILL)
                            kills += 1
                        except ProcessLookupError:
                            pass  # ended meanwhile
                    # The web server and the site's command never stop.
                    self.assertTrue(alive(nginx), "nginx stopped")
                    self.assertIsNone(site.process.poll(), "serve-site stopped")
                    time.sleep(KILL_EVERY)
                last_kill = time.monotonic()
                # A request sent now waits on the socket for the next worker.
                recovered = catalog(site.port)
                recovery = time.monotonic() - last_kill
            finally:
                killing.clear()
                for thread in visitors:
                    thread.join()
            self.assertEqual(recovered, 200, site.error_log()[-2000:])
            self.assertLess(recovery, BACKOFF_LIMIT + SLACK)
            # All the workers are back within the limit too.
            while len(live_children(pool)) < WORKERS and \
                    time.monotonic() - last_kill < BACKOFF_LIMIT + SLACK:
                time.sleep(0.02)
            full = time.monotonic() - last_kill
            self.assertEqual(len(live_children(pool)), WORKERS)
            self.assertEqual([catalog(site.port) for _ in range(20)], [200] * 20)

            self.assertTrue(alive(nginx))
            self.assertEqual(int((site.site / "run" / "server.pid").read_text()), nginx)
            self.assertIsNone(site.process.poll())
            log = site.error_log()
            self.assertNotIn("Child died too often", log)
            # One line for each kill (a kill may meet a worker that was
            # already ending, so a few fewer).
            ended = log.count("ended by signal 9")
            self.assertLessEqual(ended, kills)
            self.assertGreaterEqual(ended, kills - 5)
            answered = statuses.count(200)
            self.assertGreater(answered, 0, "no page was served while workers were killed")
            print(f"[ figures  ] nginx, {WORKERS} workers, {kills} kills in {KILLING:.0f} s: "
                  f"{answered} of {len(statuses)} catalog requests answered meanwhile; "
                  f"the page again {recovery * 1000:.0f} ms after the last kill, "
                  f"all {WORKERS} workers after {full * 1000:.0f} ms", file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
