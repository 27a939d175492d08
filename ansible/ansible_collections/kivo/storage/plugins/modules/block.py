#!/usr/bin/python
# kivo.storage.block: one named block of a device's non-volatile storage,
# present with a size, a visibility and (optionally) a content, or absent.
from __future__ import annotations

DOCUMENTATION = r'''
---
module: block
short_description: Manage a named block of a device's non-volatile storage
version_added: 1.0.0
description:
  - Makes sure a block of the given name exists for this application with the given size, visibility and
    content, or that no block of that name is left.
  - The block is found by name among the blocks of the application the module registers as (see I(identity)).
    Two blocks of that name are refused rather than guessed between.
  - The content is written only where it differs from what the block holds. The module reads the block and
    compares, then writes the span from the first to the last differing byte. A second run with the same
    content reads and writes nothing else, and reports C(changed=false).
extends_documentation_fragment:
  - kivo.storage.connection
options:
  name:
    description:
      - The block's name (at most 32 UTF-8 bytes).
    type: str
    required: true
  state:
    description:
      - C(present) allocates the block where it is missing and brings size, visibility and content in line.
      - C(absent) frees every block of this application with that name, and its data.
    type: str
    choices: [present, absent]
    default: present
  size:
    description:
      - The block's size in bytes.
      - Needed to allocate a block, unless a content is given; its length becomes the size then.
      - Omitted for an existing block, its size is kept.
      - A block's size cannot change in place. A different size of an existing block is refused unless
        I(force=true).
    type: int
  visibility:
    description:
      - Who else may see the block. C(private) only this application, C(readable) every application may list,
        read and lock it, C(writable) every application may also write it.
      - Omitted, a new block is C(private) and an existing one keeps its visibility. A different visibility of
        an existing block is changed in place; its data stays.
    type: str
    choices: [private, readable, writable]
  src:
    description:
      - A file on the machine the module runs on whose bytes the block should hold (with C(connection=local)
        or C(delegate_to=localhost), the controller). It must be a regular file.
      - Mutually exclusive with I(content) and I(content_b64).
    type: path
  content:
    description:
      - The content as text, stored as its UTF-8 bytes.
      - Treated as a secret, like a password, it is never logged; C(--diff) shows only its SHA-256.
      - Mutually exclusive with I(src) and I(content_b64).
    type: str
  content_b64:
    description:
      - The content as base64, for binary data. Treated as a secret like I(content).
      - Mutually exclusive with I(src) and I(content).
    type: str
  pad:
    description:
      - What a content shorter than the block means for the bytes after it.
      - C(zeros) (the default) declares the whole block, the content followed by zero bytes, so the block
        reads the same after every run whatever it held before; bytes after the content that are not zero are
        cleared.
      - C(keep) manages only the first bytes, as many as the content has, and leaves the rest of the block
        as it is.
      - Without a content neither applies and the data is not touched.
    type: str
    choices: [zeros, keep]
    default: zeros
  force:
    description:
      - Allow a size change of an existing block by freeing it and allocating a new one of the new size.
      - B(The block's data is lost), the new block starts zero-filled and gets a new handle; with a content
        given, the content is written into it.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reads the device, changes nothing on it, and says what would change.
  diff_mode:
    support: full
    description: Shows name, size, visibility and the SHA-256 of the managed content before and after.
author:
  - KivoLib developers
'''

EXAMPLES = r'''
- name: A 4 KiB private block holding a configuration file, written only when it differs
  kivo.storage.block:
    url: https://bmc01.example:16993/StorageService
    user: admin
    password: "{{ vault_bmc_password }}"
    ca_file: /etc/kivo/lab-ca.pem
    name: config
    size: 4096
    src: files/config.json
  delegate_to: localhost

- name: A block sized to its text, readable by other applications
  kivo.storage.block:
    name: motd
    content: "maintenance on Sunday\n"
    visibility: readable

- name: On the managed machine itself, over the local channel (no url, no credentials)
  kivo.storage.block:
    name: asset-tag
    content_b64: "{{ asset_tag | b64encode }}"
    pad: keep

- name: Grow a block (its data is lost)
  kivo.storage.block:
    name: journal
    size: 65536
    force: true

- name: Gone
  kivo.storage.block:
    name: scratch
    state: absent
'''

RETURN = r'''
block:
  description:
    - The block after the task (in check mode, as it would be; C(handle) is null for a block that would be
        allocated). Null after I(state=absent).
  returned: always
  type: dict
  contains:
    name: {description: The block's name., type: str}
    handle: {description: The device's handle of the block., type: int}
    size: {description: Size in bytes., type: int}
    visibility: {description: "C(private), C(readable) or C(writable).", type: str}
  sample: {name: config, handle: 7, size: 4096, visibility: private}
actions:
  description: What was done (in check mode, what would be), in order.
  returned: always
  type: list
  elements: str
  sample: [allocate, write]
bytes_written:
  description: Bytes written into the block (in check mode, that would be).
  returned: always
  type: int
freed:
  description: The blocks freed by I(state=absent).
  returned: when I(state=absent)
  type: list
  elements: dict
error:
  description:
    - Why the task failed, when the device or the library refused. C(class) is the binding's error class
      (for example C(AuthenticationError), C(NetworkError), C(DeviceRefusedError)), C(name) and C(code) the
      library's result code, C(text) its sentence, C(operation) what was being done; C(detail) describes the
      exchange (HTTP status, curl code, TLS verification, timeout, attempts).
  returned: on failure
  type: dict
  sample: {class: AuthenticationError, code: 6, name: KIVOLIB_STATUS_AUTHENTICATION_FAILED}
'''

from ansible_collections.kivo.storage.plugins.module_utils import kivo_block
from ansible_collections.kivo.storage.plugins.module_utils import kivo_connection


def main():
    module = kivo_connection.new_module(kivo_block.block_argument_spec(), kivo_block.BLOCK_MUTUALLY_EXCLUSIVE)
    p = module.params
    try:
        data = kivo_block.desired_data(p) if p['state'] == 'present' else None
    except kivo_block.BlockRefused as e:
        module.fail_json(msg=str(e))
    result = kivo_connection.run_in_session(
        module, 'block %r' % p['name'],
        lambda s: kivo_block.ensure(s, p, data, module.check_mode, kivo_connection.kivolib.Visibility))
    kivo_connection.exit_with(module, result)


if __name__ == '__main__':
    main()
