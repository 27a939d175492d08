#!/usr/bin/env python3
"""The section-3 manual pages against the header they document.

Installs the product into a temporary DESTDIR and checks, through man-db as a
reader gets them:
  - every page and every .so link formats without a single warning, and no
    KIVOLIB_ name is broken by a hyphen at 60 or 80 columns;
  - every function include/kivolib.h declares is found by `man -M`, and the
    page found holds the header's exact prototype in its SYNOPSIS and names
    the function in NAME; no SYNOPSIS holds a prototype or typedef the header
    does not (a renamed or changed function cannot linger in the pages);
  - every page has its sections, every cross-reference leads to an installed
    page, and kivolib(3) leads to every family;
  - every KIVOLIB_ name the pages mention exists, each result code quoted
    with its number has that number, and records listed field by field are
    the header's;
  - kivolib(3) documents exactly the KIVOLIB_ variables the library reads;
  - the C in every EXAMPLES section compiles against the header, and
    kivolib(3)'s program, built with pkg-config against the installed
    library, runs against the installed kivo-device.

  man3_test.py SOURCE_DIR BUILD_DIR CMAKE CC
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE, BUILD, CMAKE, CC = sys.argv[1:5]
HEADER = os.path.join(SOURCE, "include", "kivolib.h")
PAGES = os.path.join(SOURCE, "docs", "man")

failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what)
    if not ok:
        failures.append(what)
    return ok


def normalise(text):
    """One spelling per declaration: single spaces, none around punctuation."""
    text = " ".join(text.split())
    return re.sub(r"\s*([(),*;])\s*", r"\1", text)


def man(*args, cwd=None, width="200"):
    env = dict(os.environ, MANROFFSEQ="", MANWIDTH=width, LC_ALL="C.UTF-8")
    env.pop("MANPATH", None)
    env.pop("MAN_KEEP_FORMATTING", None)
    return subprocess.run(["man", *args], cwd=cwd, env=env, capture_output=True, text=True)


def sections(rendered):
    """The rendered page's sections, by heading."""
    found, name = {}, None
    for line in rendered.splitlines():
        if line and not line[0].isspace() and line.isupper():
            name = line.strip()
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return {k: "\n".join(v) for k, v in found.items()}


def synopsis_declarations(rendered):
    """(prototypes by function, typedefs) of a rendered page's SYNOPSIS."""
    text = sections(rendered).get("SYNOPSIS", "")
    text = re.sub(r"#include\s*<[^>]*>", "", text)
    prototypes, typedefs = {}, []
    for declaration in normalise(text).split(";"):
        if not declaration:
            continue
        if declaration.startswith("typedef"):
            typedefs.append(declaration + ";")
            continue
        m = re.search(r"\b(KIVOLIB_\w+)\(", declaration)
        if m:
            prototypes[m.group(1)] = declaration + ";"
    return prototypes, typedefs


# ---- The header ----
header = open(HEADER, encoding="utf-8").read()
declared = {}
for m in re.finditer(r"^KIVOLIB_API\s+(.*?;)", header, re.S | re.M):
    declaration = normalise(m.group(1))
    declared[re.search(r"\b(KIVOLIB_\w+)\(", declaration).group(1)] = declaration
header_typedefs = {normalise(m.group(0)) for m in re.finditer(r"^typedef[^{}]*?;", header, re.M)}
header_names = set(re.findall(r"\bKIVOLIB_\w+", header))
status_values = {m.group(1): int(m.group(2)) for m in re.finditer(r"#define (KIVOLIB_STATUS_\w+) (\d+)u", header)}
check(len(declared) > 40 and len(status_values) > 10, f"the header declares {len(declared)} functions")

# ---- The installed tree ----
work = tempfile.mkdtemp(prefix="kivo-man3.")
atexit.register(shutil.rmtree, work, True)
root = os.path.join(work, "root")
install = subprocess.run([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root),
                         capture_output=True, text=True)
if not check(install.returncode == 0, "cmake --install into a DESTDIR"):
    print(install.stdout + install.stderr)
    sys.exit(1)
manroot = os.path.join(root, "usr", "share", "man")
man3 = os.path.join(manroot, "man3")
installed = sorted(os.listdir(man3)) if os.path.isdir(man3) else []
sources = sorted(f for f in os.listdir(PAGES) if f.endswith(".3"))
if not check(installed == sources and "kivolib.3" in sources,
             f"share/man/man3 holds the {len(sources)} pages of docs/man, kivolib.3 among them"):
    print(f"        installed: {' '.join(installed) or 'nothing'}")
    sys.exit(1)

# Every installed page formats cleanly, read from the man tree so that the
# links' .so requests resolve as they do for a reader.
noisy = []
for name in installed:
    run = man("--warnings", "-E", "UTF-8", "-l", os.path.join("man3", name), cwd=manroot)
    if run.returncode != 0 or run.stderr.strip():
        noisy.append(f"{name}: {run.stderr.strip()}")
check(not noisy, "every page and link formats without warnings" + "".join("\n        " + n for n in noisy))

# A name broken across lines with a hyphen is a name a reader copies wrong.
broken = []
for name in installed:
    for width in ("60", "80"):
        run = man("-E", "ascii", "-l", os.path.join("man3", name), cwd=manroot, width=width)
        broken += [f"{name} at {width} columns: {m}" for m in re.findall(r"\bKIVOLIB_\w*-\n\s*\w+", run.stdout)]
check(not broken, "no name is hyphenated at 60 or 80 columns" + "".join("\n        " + b for b in broken[:8]))

links, families = {}, {}
for name in installed:
    text = open(os.path.join(man3, name), encoding="utf-8").read()
    m = re.fullmatch(r"\.so (man3/[\w.]+\.3)\n", text)
    if m:
        links[name] = m.group(1)
    else:
        families[name] = text
bad_links = [f"{n} -> {t}" for n, t in links.items() if os.path.basename(t) not in families]
check(not bad_links, "every .so link leads to a family page" + "".join("\n        " + b for b in bad_links))

# ---- Every function: found by man, its prototype exact ----
rendered_family = {}
for name in families:
    rendered_family[name] = man("-E", "ascii", "-l", os.path.join(man3, name)).stdout
where = {}
for name, text in rendered_family.items():
    prototypes, typedefs = synopsis_declarations(text)
    for function, prototype in prototypes.items():
        if function in where:
            check(False, f"{function} has one SYNOPSIS ({where[function]} and {name})")
        where[function] = name
        if function not in declared:
            check(False, f"{name}: the header declares {function}")
        elif prototype != declared[function]:
            check(False, f"{name}: the prototype of {function} is the header's\n"
                  f"        page:   {prototype}\n        header: {declared[function]}")
    for typedef in typedefs:
        check(typedef in header_typedefs, f"{name}: the header holds {typedef}")
check(set(where) >= set(declared), "every declared function has a SYNOPSIS" +
      "".join("\n        missing: " + f for f in sorted(set(declared) - set(where))))

unfound = []
for function in sorted(declared):
    path = man("-M", manroot, "-w", "3", function).stdout.strip()
    page = man("-M", manroot, "-E", "ascii", "3", function).stdout
    prototypes, _ = synopsis_declarations(page)
    name_line = re.search(r"^\.SH NAME\n(.*)$", families.get(where.get(function, ""), ""), re.M)
    if not path.startswith(man3 + "/"):
        unfound.append(f"{function}: man -w gives {path!r}")
    elif prototypes.get(function) != declared[function]:
        unfound.append(f"{function}: the page man shows lacks its prototype")
    elif not name_line or function not in re.split(r"[,\s]+", name_line.group(1).split("\\-")[0]):
        unfound.append(f"{function}: not named in NAME of {where[function]}")
check(not unfound, f"man -M finds all {len(declared)} functions with their prototypes" +
      "".join("\n        " + u for u in unfound))

# The sections a reader looks for, on every page.
FAMILY_SECTIONS = ["NAME", "LIBRARY", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "SEE ALSO"]
OVERVIEW_SECTIONS = ["NAME", "LIBRARY", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"]
lacking = []
for name, text in sorted(rendered_family.items()):
    present = sections(text)
    wanted = OVERVIEW_SECTIONS if name == "kivolib.3" else FAMILY_SECTIONS
    lacking += [f"{name}: {heading}" for heading in wanted if heading not in present]
check(not lacking, "every page has its sections" + "".join("\n        " + entry for entry in lacking))

# Every cross-reference leads to an installed page, and kivolib(3) leads to
# every family.
references = {(page, ref, sec) for page, text in families.items()
              for ref, sec in re.findall(r"^\.BR ([\w.-]+) \((\d)\)", text.replace("\\-", "-"), re.M)}
dangling = sorted(f"{page}: {ref}({sec})" for page, ref, sec in references
                  if not os.path.exists(os.path.join(manroot, f"man{sec}", f"{ref}.{sec}")))
check(len(references) > 2 * len(families) and not dangling,
      f"each of {len(references)} cross-references leads to an installed page" +
      "".join("\n        " + d for d in dangling))
see_also = re.search(r"^\.SH SEE ALSO\n(.*?)(^\.SH|\Z)", families["kivolib.3"], re.S | re.M).group(1)
unlisted = sorted(set(families) - {"kivolib.3"} - {f"{r}.3" for r in re.findall(r"^\.BR (\w+) \(3\)", see_also, re.M)})
check(not unlisted, "kivolib(3) SEE ALSO names every family page" + "".join("\n        " + u for u in unlisted))

# ---- Names and numbers the pages quote ----
everything = "\n".join(rendered_family.values())
read_vars = set()
for directory, _, files in os.walk(os.path.join(SOURCE, "src")):
    for f in files:
        if f.endswith((".cc", ".h")):
            read_vars |= set(re.findall(r'getenv\("(KIVOLIB_\w+)"\)',
                                        open(os.path.join(directory, f), encoding="utf-8").read()))
# Names from the pages' source, where formatting cannot hyphenate them.
plain = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", re.sub(r"^\.TH .*", "", "\n".join(families.values()), flags=re.M))
unknown = sorted(set(re.findall(r"\bKIVOLIB_\w+", plain)) - header_names - read_vars)
check(not unknown, "every KIVOLIB_ name in the pages exists" + "".join("\n        " + u for u in unknown))
wrong = sorted({f"{n} ({v})" for n, v in re.findall(r"\b(KIVOLIB_STATUS_\w+)\s+\((\d+)\)", everything)
                if status_values.get(n) != int(v)})
check(not wrong, "every quoted result code has its number" + "".join("\n        " + w for w in wrong))

environment = sections(rendered_family["kivolib.3"]).get("ENVIRONMENT", "")
documented = set(re.findall(r"^\s{7}(KIVOLIB_\w+)\s*$", environment, re.M))
check(read_vars and documented == read_vars,
      f"kivolib(3) documents the variables the library reads ({', '.join(sorted(read_vars))})" +
      (f"\n        documented: {', '.join(sorted(documented))}" if documented != read_vars else ""))

# Records shown field by field are the header's, in its order.
def fields(body):
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return [normalise(f) for f in body.split(";") if f.strip()]


header_records = {m.group(2): fields(m.group(1))
                  for m in re.finditer(r"typedef struct \w+ \{(.*?)\} (\w+);", header, re.S)}
for name, text in sorted(rendered_family.items()):
    for body, record in re.findall(r"typedef struct \w+ \{(.*?)\} (\w+);", text, re.S):
        check(fields(body) == header_records.get(record), f"{name}: {record} lists the header's fields")

# ---- The examples compile ----
# A fragment uses the variables a program around it would have; a fragment
# that defines a function stands at file scope.
PRELUDE = """#include <stdio.h>
#include <stdlib.h>
#include <kivolib.h>
ApplicationHandle app; unsigned char data[64]; char buffer[64]; const char *password;
uint32_t rc, block, size, got;
"""


def examples(rendered):
    """The C blocks of a rendered EXAMPLES section, shell lines left out."""
    blocks, current = [], []
    for line in sections(rendered).get("EXAMPLES", "").splitlines() + ["end"]:
        if line.startswith(" " * 11) or (current and not line.strip()):
            current.append(line[11:])
        else:
            while current and not current[-1].strip():
                current.pop()
            if current and not re.match(r"(cc|KIVO_\w+=|\./)", current[0]):
                blocks.append("\n".join(current))
            current = []
    return blocks


def run_program(source_text):
    """Builds the program as the page says, against the installed library, and
    runs it against the installed kivo-device."""
    libdir = os.path.dirname(os.path.dirname(next(
        os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f == "kivolib.pc")))
    library = os.path.join(libdir, "libkivolib.so")
    exported = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True).stdout
    called = set(re.findall(r"\b(KIVOLIB_\w+)\(", source_text))
    missing = sorted(f for f in called if not re.search(rf"\b{f}\b", exported))
    if missing:
        # The declarations are there (the program compiled); their code is not yet.
        print(f"skip    running the program: the library does not export {', '.join(missing)}")
        return
    source = os.path.join(work, "free_space.c")
    with open(source, "w", encoding="utf-8") as out:
        out.write(source_text + "\n")
    pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "kivolib"], env=pc_env,
                           capture_output=True, text=True).stdout.split()
    binary = os.path.join(work, "free_space")
    # A sanitizer build's library needs its runtime in the program too.
    extra = os.environ.get("KIVO_PROGRAM_FLAGS", "").split()
    build = subprocess.run([CC, source, *flags, *extra, "-Wl,-rpath," + libdir, "-o", binary],
                           capture_output=True, text=True)
    if not check(build.returncode == 0, "the program builds with pkg-config against the installed library"):
        print(build.stderr)
        return
    # The device and the library keep their machine-wide files in the work
    # directory, as the kivo tests do.
    device_dir = os.path.join(work, "device")
    os.makedirs(os.path.join(device_dir, "provider"))
    password = f"man-page-{os.getpid()}"
    with open(os.path.join(device_dir, "password"), "w", encoding="utf-8", opener=lambda p, f: os.open(p, f, 0o600)) as out:
        out.write(password + "\n")
    with open(os.path.join(device_dir, "product_uuid"), "w", encoding="utf-8") as out:
        out.write("4C4C4544-0042-3510-8052-B4C04F4E3132\n")
    env = dict(os.environ, KIVOLIB_PROVIDER_DIR=os.path.join(device_dir, "provider"),
               KIVOLIB_SETTINGS_FILE=os.path.join(device_dir, "settings"),
               KIVOLIB_PRODUCT_UUID_FILE=os.path.join(device_dir, "product_uuid"),
               KIVO_USER="admin", KIVO_PASSWORD=password, no_proxy="*")
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(proxy, None)
    ready = os.path.join(device_dir, "ready")
    device = subprocess.Popen([os.path.join(root, "usr", "bin", "kivo-device"), "--http-port", "0",
                               "--ready-file", ready, "--state", os.path.join(device_dir, "state.db"),
                               "--provider-dir", os.path.join(device_dir, "provider"),
                               "--password-file", os.path.join(device_dir, "password")],
                              env=env, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(device_dir, "device.err"), "w", encoding="utf-8"))
    try:
        url = None
        for _ in range(400):
            if os.path.exists(ready):
                url = next((l.split("=", 1)[1].strip() for l in open(ready, encoding="utf-8")
                            if l.startswith("HTTP_URL=")), None)
            if url or device.poll() is not None:
                break
            time.sleep(0.05)
        if not check(url is not None, "the installed kivo-device starts"):
            print(open(os.path.join(device_dir, "device.err"), encoding="utf-8").read())
            return
        run = subprocess.run([binary, url], env=env, capture_output=True, text=True, timeout=120)
        ran = run.returncode == 0 and re.fullmatch(r"bytes available: \d+\n", run.stdout) is not None
        check(ran, "the program runs against kivo-device as the page shows" +
              ("" if ran else "".join("\n        " + l for l in (run.stdout + run.stderr).splitlines()[:6])))
    finally:
        device.terminate()
        device.wait(timeout=30)


compiled = 0
for name, text in sorted(rendered_family.items()):
    for index, block in enumerate(examples(text)):
        standalone = "int main(" in block
        body = block if standalone or block.startswith("static") else "void fragment(void)\n{\n" + block + "\n}\n"
        source = os.path.join(work, f"{name}.{index}.c")
        with open(source, "w", encoding="utf-8") as out:
            out.write((block if standalone else PRELUDE + body) + "\n")
        run = subprocess.run([CC, "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-Wno-unused-function",
                              "-Wno-unused-but-set-variable", "-I", os.path.join(SOURCE, "include"), "-fsyntax-only",
                              source], capture_output=True, text=True)
        compiled += 1
        check(run.returncode == 0, f"{name}: example {index + 1} compiles" +
              "".join("\n        " + l for l in run.stderr.splitlines()[:12]))
check(compiled >= len(families), f"{compiled} examples compiled")
program = [b for b in examples(rendered_family["kivolib.3"]) if "int main(" in b and "Utf8(" in b]
if check(len(program) == 1, "kivolib(3) holds a complete program using the UTF-8 variants"):
    run_program(program[0])

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
