"""Cart files as the stages lay them out and read them back, and the test
for a listing that the cart really had at some moment. Entries are
(product, quantity, price) texts; each product has one unit price, so a
mixed-up line shows."""

UNIT_PRICE = {"Mines": 150, "Decoys": 400}


def entry(product, quantity):
    return (product, str(quantity), str(UNIT_PRICE[product] * quantity))


def file_bytes(entries):
    return b"".join(f"{p}\r\n{q}\r\n{r}\r\n".encode("cp1250") for p, q, r in entries)


def cart_entries(data):
    """A cart file's entries, or None when it is torn."""
    if data and not data.endswith(b"\r\n"):
        return None
    lines = data.split(b"\r\n")[:-1] if data else []
    if len(lines) % 3:
        return None
    return [tuple(line.decode("cp1250") for line in lines[i:i + 3])
            for i in range(0, len(lines), 3)]


def is_cart_state(rows, preloaded, max_removed, added):
    """Is rows the cart at some moment: preloaded less its first k entries,
    then added entries, each at most once?"""
    for k in range(min(max_removed, len(preloaded)) + 1):
        kept = preloaded[k:]
        if rows[:len(kept)] != kept:
            continue
        tail = rows[len(kept):]
        if len(set(tail)) == len(tail) and set(tail) <= added:
            return True
    return False
