"""The cost of one cart action on a carts' directory: the program run
straight, a process per request as a CGI server starts it."""

import statistics
import subprocess
import time

from cart_requests import REMOVE_FIRST, VIEW, add_body
from carts import entry, file_bytes
from served_site import PROGRAM_PATH


def cost(program, local_site, shared_site, runs):
    """Median wall time of an add, a view and a removal, each a process of
    its own as a server starts it, on a local Hosts/ and on the volume."""
    times = {(where, kind): [] for where in ("local", "volume") for kind in ("add", "view",
                                                                              "removal")}
    requests = {"add": ("/VhoditDoKosiku", add_body("Mines", "7")), "view": VIEW,
                "removal": REMOVE_FIRST}
    sites = {"local": local_site, "volume": shared_site}
    for where, site in sites.items():
        (site / "Hosts" / "cost.test").write_bytes(
            file_bytes([entry("Decoys", k) for k in range(10)]))
    for _ in range(runs):
        for where, site in sites.items():  # alternating, so a drift reaches both
            for kind, (path, body) in requests.items():
                environment = {"REQUEST_METHOD": "POST", "PATH_INFO": path,
                               "HTTP_HOST": "cost.test", "URL": PROGRAM_PATH,
                               "CONTENT_LENGTH": str(len(body)), "SERVER_PROTOCOL": "HTTP/1.0"}
                start = time.monotonic()
                done = subprocess.run([program], input=body.encode(), cwd=site,
                                      env=environment, capture_output=True)
                times[(where, kind)].append(time.monotonic() - start)
                if not done.stdout.startswith(b"Status: 200 OK\r\n"):
                    raise AssertionError(f"{kind} on {where}: {done.stdout[:200]!r}")
    return {key: statistics.median(values) * 1000 for key, values in times.items()}
