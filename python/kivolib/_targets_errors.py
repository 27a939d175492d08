"""Why a selection of devices is refused, before any device is asked.

Each refusal carries the kind kivo gives the same refusal, and the exit
code kivo would exit with, so that a script can tell a typo in the
configuration from an exposed password file without reading the message.
"""

from __future__ import annotations

# kind -> kivo's exit code for it
EXIT_CODES = {
    "usage": 1,             # a wrong argument (a URL with user information, ...)
    "invalid-argument": 2,  # a refused value: the configuration's content, a host range
    "not-found": 3,         # an unknown name, a missing named configuration
    "credentials": 4,       # no user or password, an exposed password file
    "no-target": 7,         # the selection lists no device
    "file": 9,              # a file that cannot be read or may not be trusted
}


class SelectionError(ValueError):
    """The selection (configuration, names, ranges, credentials) is refused.

    ``kind`` is one of EXIT_CODES' keys and ``exit_code`` kivo's exit code
    for the same refusal. The message names the file and line where there
    is one, and never holds a password.
    """

    def __init__(self, kind: str, message: str) -> None:
        super().__init__(message)
        self.kind = kind
        self.exit_code = EXIT_CODES[kind]


def _unsafe(cp: int) -> bool:
    # What could act on a terminal or hide text: controls, and the marks
    # that change the direction of text.
    return (cp < 0x20 or 0x7F <= cp <= 0x9F or 0x202A <= cp <= 0x202E or 0x2066 <= cp <= 0x2069
            or cp in (0x200E, 0x200F, 0x061C, 0x2028, 0x2029))


def shown(text: str) -> str:
    """text as it may reach a terminal, escaped as kivo escapes it (lines kept)."""
    out = []
    for c in text:
        cp = ord(c)
        if 0xDC80 <= cp <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
            out.append(f"\\x{cp - 0xDC00:02X}")
        elif not _unsafe(cp) or c in "\n\t":
            out.append(c)
        elif c == "\r":
            out.append("\\r")
        elif cp < 0x80:
            out.append(f"\\x{cp:02X}")
        else:
            out.append(f"\\u{cp:04X}")
    return "".join(out)
