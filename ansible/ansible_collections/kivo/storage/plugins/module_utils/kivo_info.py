# What a device's storage holds, as plain data: the return of
# kivo.storage.block_info and of the fleet module's info operation.
from __future__ import annotations

from ansible_collections.kivo.storage.plugins.module_utils.kivo_block import block_record


def describe(session, all_blocks=False):
    timeouts = session.timeouts
    return {
        'free_space': int(session.free_space),
        'timeouts': {'idle': int(timeouts.idle), 'second': int(timeouts.second)},
        'blocks': [block_record(b) for b in session.blocks(all=all_blocks)],
    }
