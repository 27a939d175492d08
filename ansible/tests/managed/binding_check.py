#!/usr/bin/python3
"""Runs on a managed machine (ansible.builtin.script): the Python binding
with no URL reaches this machine's own device over the local channel.

    binding_check.py NAME   writes NAME into the block py-owner (made when
                            missing) and prints what the device then holds

Prints one JSON object: the machine's host identifier, the application's id,
the block's handle and what reading it back gave. The identity is kivo's, so
that kivo on the same machine sees the same application and block.
"""
import json
import sys

import kivolib


def main():
    name = sys.argv[1].encode()
    with kivolib.Session(identity=("kivolib", "kivo", "1")) as s:
        block = s.find_block("py-owner") or s.allocate("py-owner", 64)
        block.write(name)
        back = block.read(len(name))
        print(json.dumps({
            "host_uuid": str(kivolib.host_uuid()),
            "application_id": s.application_id,
            "handle": block.handle,
            "read": back.decode(errors="replace"),
            "blocks": [b.name for b in s.blocks()],
        }))


if __name__ == "__main__":
    main()
