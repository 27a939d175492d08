"""Host ranges: many machines named in one word, as kivo reads them.

"bmc[001-250].lab.example", "rack[1-4]-bmc[01-40]", "node[1-3,7,10-12]";
several items separated by commas outside brackets. A bracket holds
numbers and ranges N-M; several brackets give every combination, the
rightmost changing fastest. A range is zero-padded to the width its lower
bound is written with ([08-10] gives 08, 09, 10; [8-10] gives 8, 9, 10).

Every name that comes out is a plain host name or IPv4 address (letters,
digits, '-', '.', '_'), so that a name taken from a file can never carry
'/', a control character or shell text into a URL, a file name or a
terminal. The count is checked before anything is expanded, so
"n[1-9999999999]" costs nothing. The rules and messages are kivo's own
(cli/host_range.cc): a selection resolves to the same devices in both.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field

HOST_RANGE_LIMIT = 100_000
_BOUND_DIGITS = 10
_NAME_MAX = 253
_HOST_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._")
_SPACES = " \t\n\r"


class HostRangeError(ValueError):
    """A refused host range; the message quotes the text and points at the place."""


@dataclass
class _Span:
    lo: int
    hi: int
    width: int  # zero-padded to this many digits; 0: as the number is


@dataclass
class _Segment:
    literal: str = ""
    spans: list[_Span] = field(default_factory=list)
    bracket: bool = False


def _shown(text: str) -> str:
    # One column per character, so that the caret points at the right one.
    return "".join(c if 0x20 <= ord(c) < 0x7F else "?" for c in text)


class _Parser:
    def __init__(self, text: str) -> None:
        self._text = text

    def fail(self, pos: int, what: str) -> HostRangeError:
        text = self._text
        start, shown = 0, text
        if len(text) > 100:
            start = pos - 40 if pos > 40 else 0
            shown = text[start:start + 80]
        quoted = _shown(text[:100]) + ('..."' if len(text) > 100 else '"')
        return HostRangeError(f'bad host range "{quoted}: {what} (character {pos + 1})\n'
                              f"  {_shown(shown)}\n  {' ' * (pos - start)}^")

    def item(self, begin: int, end: int) -> list[_Segment]:
        text = self._text
        if begin == end:
            raise self.fail(begin, "empty item (two commas, or a comma at an end)")
        if text[begin] in "-.":
            raise self.fail(begin, f"a host name cannot start with '{text[begin]}'")
        segments: list[_Segment] = []
        i = begin
        while i < end:
            c = text[i]
            if c == "[":
                close = i + 1
                while close < end and text[close] != "]":
                    if text[close] == "[":
                        raise self.fail(close, "brackets cannot be nested")
                    close += 1
                if close >= end:
                    raise self.fail(i, "'[' is not closed")
                segments.append(_Segment(spans=self._numbers(i + 1, close), bracket=True))
                i = close + 1
                continue
            if c == "]":
                raise self.fail(i, "']' without '['")
            if c == ":":
                raise self.fail(i, "a host name has no ':'; IPv6 addresses cannot be given in a range, give the "
                                   "device's URL instead (http://[ADDRESS]:PORT/...)")
            if c not in _HOST_CHARS:
                raise self.fail(i, "a host name has only letters, digits, '-', '.' and '_'")
            if not segments or segments[-1].bracket:
                segments.append(_Segment())
            segments[-1].literal += c
            i += 1
        return segments

    def _numbers(self, begin: int, end: int) -> list[_Span]:
        text = self._text
        if begin == end:
            raise self.fail(begin, "empty brackets")
        spans: list[_Span] = []
        i = begin
        while True:
            lo, i, digits = self._number(i, end)
            width = digits if digits > 1 and text[i - digits] == "0" else 0
            hi = lo
            if i < end and text[i] == "-":
                i += 1
                hi_at = i
                hi, i, _ = self._number(i, end)
                if hi < lo:
                    raise self.fail(hi_at, f"the range goes backwards ({lo} to {hi})")
            spans.append(_Span(lo, hi, width))
            if i == end:
                return spans
            if text[i] != ",":
                raise self.fail(i, "a bracket holds numbers and ranges (N or N-M) separated by commas")
            i += 1

    def _number(self, i: int, end: int) -> tuple[int, int, int]:
        text = self._text
        start = i
        value = 0
        while i < end and "0" <= text[i] <= "9":
            if i - start == _BOUND_DIGITS:
                raise self.fail(start, "a bound has more than 10 digits")
            value = value * 10 + ord(text[i]) - ord("0")
            i += 1
        if i > start:
            return value, i, i - start
        if i < end and text[i] == ":":
            raise self.fail(i, "IPv6 addresses cannot be given in a range; give the device's URL instead "
                               "(http://[ADDRESS]:PORT/...)")
        raise self.fail(i, "not a number" if i < end else "a number is missing")


def _count(segments: list[_Segment], limit: int) -> int:
    # Saturated just past limit, so that no product grows without bound.
    count = 1
    for s in segments:
        if s.bracket:
            here = min(sum(span.hi - span.lo + 1 for span in s.spans), limit + 1)
            count = min(count * here, limit + 1)
    return count


def _expand(segments: list[_Segment]) -> list[str]:
    wheels = [[str(n).zfill(span.width) for span in s.spans for n in range(span.lo, span.hi + 1)]
              for s in segments if s.bracket]
    names = []
    for values in itertools.product(*wheels):  # the rightmost changes fastest
        parts = iter(values)
        names.append("".join(next(parts) if s.bracket else s.literal for s in segments))
    return names


def valid_host_name(name: str) -> str | None:
    """None when name is a host name or IPv4 address kivo accepts, else why not."""
    if not name:
        return "the name is empty"
    if len(name) > _NAME_MAX:
        return "a host name has at most 253 characters"
    if name[0] in "-.":
        return "a host name cannot start with '-' or '.'"
    for c in name:
        if c == ":":
            return "IPv6 addresses cannot be given as a host name; give the device's URL instead"
        if c not in _HOST_CHARS:
            return "a host name has only letters, digits, '-', '.' and '_'"
    return None


def expand_host_ranges(text: str, names: list[str], limit: int = HOST_RANGE_LIMIT) -> None:
    """Appends the names of text to names in order, dropping those already there.

    Raises HostRangeError (names unchanged) when text is refused or gives
    more than limit names.
    """
    parser = _Parser(text)
    items: list[list[_Segment]] = []
    total = 0
    start = 0
    depth = 0
    for i in range(len(text) + 1):
        if i < len(text):
            if text[i] == "[":
                depth = 1
            if text[i] == "]":
                depth = 0
            if text[i] != "," or depth != 0:
                continue
        b, e = start, i
        while b < e and text[b] in _SPACES:
            b += 1
        while e > b and text[e - 1] in _SPACES:
            e -= 1
        if b == e and text and not items and i == len(text):
            raise parser.fail(b, "no host names")
        items.append(parser.item(b, e))
        total += _count(items[-1], limit)
        if total > limit:
            raise parser.fail(start, f"gives more than {limit} names")
        start = i + 1
    expanded = [name for item in items for name in _expand(item)]
    if any(len(name) > _NAME_MAX for name in expanded):
        raise parser.fail(0, "gives a name longer than 253 characters")
    seen = set(names)
    for name in expanded:
        if name not in seen:
            seen.add(name)
            names.append(name)
