"""Prints the directory where this python3 finds packages installed under PREFIX.

Used by cmake --install (InstallBinding.cmake): the first sys.path entry
below PREFIX/lib that is a dist-packages or site-packages directory (on
Debian /usr/local/lib/python3.X/dist-packages for /usr/local and
/usr/lib/python3/dist-packages for /usr), else the interpreter's own
scheme's directory under PREFIX, which the user then puts on PYTHONPATH.

    python3 site_dir.py PREFIX
"""
import os
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.abspath(prefix)
    lib = os.path.join(prefix, "lib") + os.sep
    for entry in sys.path:
        if entry.startswith(lib) and os.path.basename(entry) in ("dist-packages", "site-packages"):
            return entry
    return sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
