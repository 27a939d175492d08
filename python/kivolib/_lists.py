"""Reading a whole list from the library's paged list calls.

Each list call takes the index of the first entry and the capacity of the
caller's array, and answers the entries that fit and the size of the whole
list; the walk asks again from where the last page ended until it has them
all (as kivo's ReadWholeList does).
"""
from __future__ import annotations

from typing import Any, Callable

from ._ffi import ffi
from .constants import LIST_PAGE_CAPACITY

# A device that keeps announcing more entries than it sends cannot keep the
# walk going for ever.
_MAX_PAGES = 65536


def read_whole_list(state: Any, page: Callable[[int, Any, Any, Any], int], fail: Callable[[int], Exception]) -> list[int]:
    """Every entry; page(start, total*, count*, entries) makes one call and answers its result code."""
    entries = ffi.new("uint32_t[]", LIST_PAGE_CAPACITY)
    total = state.total
    count = state.count
    found: list[int] = []
    for _ in range(_MAX_PAGES):
        total[0] = 0
        count[0] = LIST_PAGE_CAPACITY
        r = page(len(found), total, count, entries)
        if r != 0:
            raise fail(r)
        n = min(count[0], LIST_PAGE_CAPACITY)
        found.extend(ffi.unpack(entries, n))
        if n == 0 or len(found) >= total[0]:
            break
    return found
