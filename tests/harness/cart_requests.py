"""Cart actions posted to a served shop as a browser posts them, and the
request helper that notes what came back."""

import http.client
import socket
import time

from served_site import PROGRAM_PATH

FORM = "application/x-www-form-urlencoded"


def form(fields):
    return "&".join(f"{name}={value}" for name, value in fields)


def add_body(product, quantity):
    return form([("zbozi", product), ("pocet", quantity), ("kosik", "Vhodit+do+kosiku")])


VIEW = ("/InformaceOKosiku", "posun=x")
REMOVE_FIRST = ("/VymazKosik", "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku")
PAYMENT = ("/PlatitSETem", "zaplat=Zaplatit")


def action(kind, wanted=None):
    """(path, body) of an add (of the entry wanted), a view, a removal of the
    first entry or a payment."""
    if kind == "add":
        return "/VhoditDoKosiku", add_body(wanted[0], wanted[1])
    return {"view": VIEW, "removal": REMOVE_FIRST, "payment": PAYMENT}[kind]


def ask(shop, headers, answer):
    """Posts answer's action (its kind and entry) with headers (Host, a
    cookie) to the shop at shop (a port on this machine's loopback, or an
    (address, port)), and notes on answer when it was sent, how long it
    took, and its status, last Content-Type and page, or why there was
    none."""
    address, port = shop if isinstance(shop, tuple) else ("127.0.0.1", shop)
    path, body = action(answer.kind, answer.entry)
    answer.sent = time.monotonic()
    connection = http.client.HTTPConnection(address, port, timeout=60)
    try:
        connection.connect()
        # A client that finds out when the machine at the other end is gone:
        # a connection to a balancer that died is silent, and after a shared
        # address moved, it is reset by the node that took it.
        connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        for option, value in ((socket.TCP_KEEPIDLE, 1), (socket.TCP_KEEPINTVL, 1),
                              (socket.TCP_KEEPCNT, 3)):
            connection.sock.setsockopt(socket.IPPROTO_TCP, option, value)
        connection.request("POST", PROGRAM_PATH + path, body=body,
                           headers=dict(headers, **{"Content-Type": FORM}))
        response = connection.getresponse()
        answer.status = response.status
        types = [value for key, value in response.getheaders() if key.lower() == "content-type"]
        answer.content_type = types[-1] if types else ""
        answer.page = response.read()
    except (OSError, http.client.HTTPException) as error:
        answer.failure = repr(error)
    finally:
        connection.close()
    answer.took = time.monotonic() - answer.sent
    return answer
