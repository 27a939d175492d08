"""The binding's cdef says exactly what include/kivolib.h says.

In cffi's ABI mode nothing checks a call against the real header, so a
function or record that drifted would be called wrongly without a word.
The header is preprocessed (with a stand-in stdint.h, so no system header
gets in the way), both are parsed with pycparser, and every function,
record and typedef of the cdef must be declared the same way in the header:
same return and parameter types and names in order, same fields in order.
The records' sizes and offsets are checked three ways: cffi's layout, the
natural alignment the header promises computed from its fields, and (when
a C compiler is at hand) the compiler's own sizeof/offsetof.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile

import pycparser
import pytest
from pycparser import c_ast, c_generator

from kivolib import _ffi, constants
from kivolib._ffi import ffi

SOURCE = os.environ.get("KIVO_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = os.path.join(SOURCE, "include", "kivolib.h")

STDINT = """typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned short uint_least16_t;
"""
SIZES = {"uint8_t": 1, "uint16_t": 2, "uint32_t": 4, "char": 1, "KIVOLIB_CHAR16": 2, "int": 4}
POINTER = 8 if ffi.sizeof("void*") == 8 else 4


def preprocess(header_text: str) -> str:
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "stdint.h"), "w") as f:
            f.write(STDINT)
        path = os.path.join(d, "kivolib.h")
        with open(path, "w") as f:
            f.write(header_text)
        # -undef: no __GNUC__, so KIVOLIB_API is empty; no __cplusplus: the C branch.
        out = subprocess.run(["cpp", "-P", "-undef", "-nostdinc", "-I", d, "-D__attribute__(x)=", path],
                             check=True, capture_output=True, text=True)
        return out.stdout


def declarations(text: str) -> dict[str, tuple[str, object]]:
    """name -> (kind, node) of every function, record and typedef of a C text."""
    ast = pycparser.CParser().parse(text)
    found: dict[str, tuple[str, object]] = {}
    for node in ast.ext:
        if isinstance(node, c_ast.Decl) and isinstance(node.type, c_ast.FuncDecl):
            found[node.name] = ("function", node)
        elif isinstance(node, c_ast.Typedef):
            found[node.name] = ("typedef", node)
            inner = node.type.type
            if isinstance(inner, c_ast.Struct) and inner.decls is not None:
                found["struct " + inner.name] = ("struct", inner)
    return found


GEN = c_generator.CGenerator()


def render(node: object) -> str:
    return re.sub(r"\s+", " ", GEN.visit(node)).strip()


def struct_fields(node: c_ast.Struct) -> list[str]:
    return [render(d) for d in node.decls]


def mismatches(header_text: str) -> list[str]:
    """What in the binding's cdef the header declares otherwise (or not at all)."""
    header = declarations(preprocess(header_text))
    binding = declarations(STDINT + _ffi.CDEF)
    problems = []
    for name, (kind, node) in binding.items():
        if name in ("uint8_t", "uint16_t", "uint32_t", "uint_least16_t"):
            continue
        if name not in header:
            problems.append(f"{name}: not in the header")
            continue
        other = header[name][1]
        if kind == "struct":
            if struct_fields(node) != struct_fields(other):
                problems.append(f"{name}: fields {struct_fields(node)} != {struct_fields(other)}")
        elif kind == "typedef" and isinstance(node.type.type, c_ast.Struct) and node.type.type.decls is not None:
            continue  # compared as the struct
        elif render(node) != render(other):
            problems.append(f"{name}: {render(node)} != {render(other)}")
    return problems


def read_header() -> str:
    with open(HEADER) as f:
        return f.read()


def test_every_cdef_entry_matches_the_header():
    assert mismatches(read_header()) == []


@pytest.mark.parametrize("change", [
    # A header that changed in any of these ways must be noticed.
    ("uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size,",
     "uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t size, uint32_t offset,"),
    ("KIVOLIB_SetBlockVisibility(ApplicationHandle handle, uint32_t block, uint32_t visibility)",
     "KIVOLIB_SetBlockVisibility(ApplicationHandle handle, uint32_t block, uint16_t visibility)"),
    ("uint32_t tlsVerificationFailed;", "uint32_t timeout2; uint32_t tlsVerificationFailed;"),
    ("  uint8_t Major;\n  uint8_t Minor;", "  uint8_t Minor;\n  uint8_t Major;"),
    ("char reason[256];", "char reason[255];"),
    ("const char* clientCertificateName;", "char* clientCertificateName;"),
    ("KIVOLIB_API uint32_t KIVOLIB_GetHostUUID(uint8_t* out);", ""),
])
def test_a_changed_header_is_noticed(change):
    old, new = change
    text = read_header()
    assert old in text, "the header no longer reads as this test expects"
    assert mismatches(text.replace(old, new, 1)) != []


def natural_layout(fields: list[c_ast.Decl]) -> tuple[int, dict[str, int]]:
    """Size and field offsets of a record under natural alignment (the header's promise)."""
    offset = 0
    widest = 1
    offsets = {}
    for d in fields:
        t = d.type
        count = 1
        if isinstance(t, c_ast.ArrayDecl):
            count = int(t.dim.value)
            t = t.type
        if isinstance(t, c_ast.PtrDecl):
            size = align = POINTER
        else:
            size = align = SIZES[t.type.names[0]]
        offset = (offset + align - 1) // align * align
        offsets[d.name] = offset
        offset += size * count
        widest = max(widest, align)
    return (offset + widest - 1) // widest * widest, offsets


RECORDS = ["TransportOptions", "ApiVersion", "KIVOLIB_ExchangeDetail"]


@pytest.mark.parametrize("record", RECORDS)
def test_record_layout_is_the_headers(record):
    header = declarations(preprocess(read_header()))
    size, offsets = natural_layout(header["struct " + record][1].decls)
    assert ffi.sizeof(record) == size
    assert {name: ffi.offsetof(record, name) for name in offsets} == offsets


def test_record_layout_is_the_compilers():
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to ask")
    header = declarations(preprocess(read_header()))
    lines = []
    for record in RECORDS:
        lines.append(f'printf("{record} %zu\\n", sizeof({record}));')
        for d in header["struct " + record][1].decls:
            lines.append(f'printf("{record}.{d.name} %zu\\n", offsetof({record}, {d.name}));')
    program = ("#include <stddef.h>\n#include <stdio.h>\n#include \"kivolib.h\"\nint main(void) {\n"
               + "\n".join(lines) + "\nreturn 0;\n}\n")
    with tempfile.TemporaryDirectory() as d:
        src, exe = os.path.join(d, "layout.c"), os.path.join(d, "layout")
        with open(src, "w") as f:
            f.write(program)
        subprocess.run([cc, "-I", os.path.dirname(HEADER), src, "-o", exe], check=True)
        out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        what, value = line.split()
        record, _, field = what.partition(".")
        assert (ffi.offsetof(record, field) if field else ffi.sizeof(record)) == int(value), what


def header_defines() -> dict[str, int]:
    return {m.group(1): int(m.group(2), 0)
            for m in re.finditer(r"^#define (KIVOLIB_\w+) (0x[0-9A-Fa-f]+|\d+)u", read_header(), re.M)}


def test_the_constants_are_the_headers():
    defines = header_defines()
    statuses = {k[len("KIVOLIB_STATUS_"):]: v for k, v in defines.items() if k.startswith("KIVOLIB_STATUS_")}
    assert {r.name: int(r) for r in constants.Result} == statuses
    timeouts = {k[len("KIVOLIB_TIMEOUT_"):]: v for k, v in defines.items() if k.startswith("KIVOLIB_TIMEOUT_")}
    assert {t.name: int(t) for t in constants.Timeout} == timeouts
    for name in ("IDENTITY_MAX_UTF8", "BLOCK_NAME_MAX_UTF8", "GROUP_NAME_MAX_UTF8", "DEVICE_TEXT_MAX_UTF8",
                 "EXCHANGE_DETAIL_MIN_SIZE", "EXCHANGE_CREDENTIALS_SENT"):
        assert getattr(constants, name) == defines["KIVOLIB_" + name], name
    assert ffi.sizeof("KIVOLIB_ExchangeDetail") == defines["KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE"]
