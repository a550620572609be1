"""What the shop's pages show, read from their bytes (Windows-1250): the
rows and total of a cart page, and whether an answer is the shop's page at
all. The C++ tests read pages with tests/reliability/shop_requests.h."""

PAGE_TYPE = "text/html; charset=windows-1250"


def is_shop_page(answer):
    """answer: anything with status, content_type and page."""
    return (answer.status == 200 and answer.content_type == PAGE_TYPE and
            answer.page.startswith(b"<html>") and answer.page.rstrip().endswith(b"</html>"))


def listed_entries(page):
    """The rows a cart page lists: (product, quantity, price)."""
    rows = []
    at = 0
    product_cell, quantity_cell, price_cell = (b"<font color=#ffff00>", b"<font color=#f0f0f0>",
                                               b"<font color=#ff00aa>")
    while True:
        p = page.find(product_cell, at)
        if p < 0:
            return rows
        p_end = page.find(b"</font>", p)
        q = page.find(quantity_cell, p_end)
        q_end = page.find(b"<font>", q)
        r = page.find(price_cell, q_end)
        r_end = page.find(b" K\xe8", r)
        if min(p_end, q, q_end, r, r_end) < 0:
            return rows
        rows.append((page[p + len(product_cell):p_end].decode("cp1250"),
                     page[q + len(quantity_cell):q_end].decode("cp1250"),
                     page[r + len(price_cell):r_end].decode("cp1250")))
        at = r_end


def shown_total(page):
    cell = b"<b>Cena celkem</b></font></td><td align=right><font color=#00ffff><b>"
    at = page.find(cell)
    if at < 0:
        return None
    return int(page[at + len(cell):page.find(b" K\xe8", at)])


def is_empty_cart_page(page):
    return b"ko\x9a\xedk je pr\xe1zdn\xfd" in page
