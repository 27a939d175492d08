# The desired state of one named block on one device, brought about in a
# registered kivolib Session: the work of kivo.storage.block, and of
# kivo.storage.fleet on each of its devices. Nothing here knows Ansible
# beyond the argument_spec; a refusal of the module's own is a BlockRefused
# (a ValueError), a failure of the device or the library a KivoError.
from __future__ import annotations

import base64
import hashlib
import os
import stat

# The device's visibility numbers and kivo's words for them.
VISIBILITIES = {'private': 0, 'readable': 1, 'writable': 2}
VISIBILITY_NAMES = {v: k for k, v in VISIBILITIES.items()}

# Bytes of file content read at most: no device block is larger than 1 MiB,
# so a bigger file is refused before it is read whole into memory.
MAX_CONTENT = 16 * 1024 * 1024


class BlockRefused(ValueError):
    """The module will not do what was asked (wrong size, ambiguous name, ...)."""


def block_argument_spec():
    return dict(
        name=dict(type='str', required=True),
        state=dict(type='str', default='present', choices=['present', 'absent']),
        size=dict(type='int'),
        visibility=dict(type='str', choices=list(VISIBILITIES)),
        src=dict(type='path'),
        content=dict(type='str', no_log=True),
        content_b64=dict(type='str', no_log=True),
        pad=dict(type='str', default='zeros', choices=['zeros', 'keep']),
        force=dict(type='bool', default=False),
    )


BLOCK_MUTUALLY_EXCLUSIVE = [('src', 'content', 'content_b64')]


def visibility_name(value):
    return VISIBILITY_NAMES.get(int(value), str(int(value)))


def read_src(path):
    """The bytes of a regular file, refusing what could hang the run (a FIFO,
    a device) or exhaust memory."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, 'O_NONBLOCK', 0) | getattr(os, 'O_NOCTTY', 0))
    except OSError as e:
        raise BlockRefused('cannot open src %r: %s' % (path, e.strerror))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise BlockRefused('src %r is not a regular file' % path)
        if st.st_size > MAX_CONTENT:
            raise BlockRefused('src %r holds %d bytes, more than any block can' % (path, st.st_size))
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            total += len(chunk)
            if total > MAX_CONTENT:
                raise BlockRefused('src %r grew past %d bytes while it was read' % (path, MAX_CONTENT))
            chunks.append(chunk)
        return b''.join(chunks)
    except OSError as e:
        raise BlockRefused('cannot read src %r: %s' % (path, e.strerror))
    finally:
        os.close(fd)


def desired_data(params):
    """The content the block should hold, as bytes, or None when unmanaged."""
    if params.get('src') is not None:
        return read_src(params['src'])
    if params.get('content') is not None:
        return params['content'].encode('utf-8')
    if params.get('content_b64') is not None:
        try:
            return base64.b64decode(params['content_b64'], validate=True)
        except ValueError:
            raise BlockRefused('content_b64 is not base64')
    return None


def block_record(block):
    return {'name': block.name, 'handle': int(block.handle), 'size': int(block.size),
            'visibility': visibility_name(block.visibility)}


def _state_text(record, data):
    """The block as --diff shows it: its attributes and a digest of its bytes
    (the content itself may be secret, so it never appears)."""
    if record is None:
        return ''
    lines = ['name: %s' % record['name'], 'size: %d' % record['size'],
             'visibility: %s' % record['visibility']]
    if data is not None:
        lines.append('content_sha256: %s' % hashlib.sha256(data).hexdigest())
    return '\n'.join(lines) + '\n'


def check_name(name, what, limit_name):
    """Refuses a block's or a group's name the device cannot carry, as the
    binding would once it is sent: checked before any change is planned, so
    that check mode foresees the refusal instead of reporting a change."""
    from kivolib import constants  # importable once a session exists

    limit = getattr(constants, limit_name)
    size = len(name.encode('utf-8', 'surrogatepass'))
    if size > limit or '\0' in name:
        raise ValueError('%s %r has %d UTF-8 bytes (no NUL); at most %d are allowed' % (what, name, size, limit))


def _own_blocks(session, name):
    found = [b for b in session.blocks() if b.name == name]
    return found


def _one_block(session, name):
    found = _own_blocks(session, name)
    if len(found) > 1:
        handles = ', '.join(str(int(b.handle)) for b in found)
        raise BlockRefused('this application has %d blocks named %r (handles %s): free or rename all but one'
                           % (len(found), name, handles))
    return found[0] if found else None


def _changed_span(current, wanted):
    """The first and one past the last byte where `current` differs from
    `wanted` (same length), or None when they are equal. Writing only that
    span spares the block's write/erase budget."""
    if current == wanted:
        return None
    n = len(wanted)
    first = next(i for i in range(n) if current[i] != wanted[i])
    last = next(i for i in range(n - 1, first - 1, -1) if current[i] != wanted[i])
    return first, last + 1


def ensure_present(session, desired, data, check_mode, visibility_enum):
    """Makes the block `desired['name']` hold what desired and data say. Returns the
    result fields: changed, block, actions, bytes_written, diff."""
    name, size, force = desired['name'], desired.get('size'), desired.get('force', False)
    pad = desired.get('pad') or 'zeros'
    if size is not None and size <= 0:
        raise BlockRefused('size must be at least 1 byte, not %d' % size)
    check_name(name, 'block name', 'BLOCK_NAME_MAX_UTF8')
    block = _one_block(session, name)
    before = block_record(block) if block is not None else None

    if size is None:
        size = before['size'] if before else (len(data) if data else None)
    if size is None:
        raise BlockRefused('block %r does not exist: give size (or content, whose length becomes the size)' % name)
    if data is not None and len(data) > size:
        raise BlockRefused('the content is %d bytes, more than the block\'s %d' % (len(data), size))
    wanted_visibility = desired.get('visibility') or (before['visibility'] if before else 'private')

    actions = []
    reallocate = before is not None and before['size'] != size
    if reallocate and not force:
        raise BlockRefused('block %r is %d bytes, not %d: its size cannot change in place; force: true frees it '
                           'and allocates a new one (its data is lost)' % (name, before['size'], size))

    # What the block holds now, as far as the content is managed: a new (or
    # reallocated) block starts zero-filled.
    current = None
    if data is not None:
        current = block.read() if (block is not None and not reallocate) else bytes(size)
    before_data = block.read() if (data is not None and reallocate) else current

    if block is None:
        actions.append('allocate')
    elif reallocate:
        actions.extend(['free', 'allocate'])
    elif wanted_visibility != before['visibility']:
        actions.append('visibility')

    if data is None:
        wanted = None
        span = None
    elif pad == 'zeros':
        wanted = data + bytes(size - len(data))
        span = _changed_span(current, wanted)
    else:
        wanted = data + current[len(data):]
        span = _changed_span(current, wanted)
    if span is not None:
        actions.append('write')

    written = 0
    if not check_mode:
        if reallocate:
            block.free()
            block = None
        if block is None:
            block = session.allocate(name, size, visibility_enum(VISIBILITIES[wanted_visibility]))
        elif 'visibility' in actions:
            block.set_visibility(visibility_enum(VISIBILITIES[wanted_visibility]))
        if span is not None:
            first, end = span
            written = block.write(wanted[first:end], first)
        after = block_record(block)
    else:
        after = {'name': name, 'handle': before['handle'] if before and not reallocate else None,
                 'size': size, 'visibility': wanted_visibility}
        if span is not None:
            written = span[1] - span[0]

    return {
        'changed': bool(actions),
        'block': after,
        'actions': actions,
        'bytes_written': written,
        'diff': {
            'before_header': 'block %s' % name,
            'after_header': 'block %s' % name,
            'before': _state_text(before, before_data),
            'after': _state_text(after, wanted),
        },
    }


def ensure_absent(session, desired, check_mode):
    """Frees every block of this application named `desired['name']`."""
    name = desired['name']
    found = _own_blocks(session, name)
    freed = [block_record(b) for b in found]
    if not check_mode:
        for b in found:
            b.free()
    before = ''.join(_state_text(r, None) for r in freed)
    return {
        'changed': bool(found),
        'block': None,
        'freed': freed,
        'actions': ['free'] * len(found),
        'bytes_written': 0,
        'diff': {'before_header': 'block %s' % name, 'after_header': 'block %s' % name,
                 'before': before, 'after': ''},
    }


def ensure(session, desired, data, check_mode, visibility_enum):
    if desired.get('state', 'present') == 'absent':
        return ensure_absent(session, desired, check_mode)
    return ensure_present(session, desired, data, check_mode, visibility_enum)
