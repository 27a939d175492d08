#!/usr/bin/python3
"""The documentation of every kivo.storage module renders, as text and as
JSON, and says what each option is; the collection builds into a tarball that
installs offline, as README.md tells, and is found from there.

Environment: ANSIBLE_COLLECTIONS_PATH (the source's ansible/ folder).
"""
from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

COLLECTION = 'kivo.storage'


def run(args, env, cwd=None):
    return subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def check_options(module, options, where, problems):
    for name, option in (options or {}).items():
        if not option.get('description'):
            problems.append('%s: option %s%s has no description' % (module, where, name))
        if 'type' not in option:
            problems.append('%s: option %s%s has no type' % (module, where, name))
        check_options(module, option.get('suboptions'), where + name + '.', problems)


def main():
    source = os.path.join(os.environ['ANSIBLE_COLLECTIONS_PATH'], 'ansible_collections', 'kivo', 'storage')
    modules = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(source, 'plugins', 'modules', '*.py')))
    work = tempfile.mkdtemp(prefix='kivo-ansible-doc.')
    env = dict(os.environ, HOME=work, ANSIBLE_CONFIG=os.path.join(work, 'ansible.cfg'), ANSIBLE_NOCOLOR='1',
               ANSIBLE_LOCAL_TEMP=os.path.join(work, 'tmp'))
    open(env['ANSIBLE_CONFIG'], 'w').close()
    problems = []
    try:
        if modules != ['block', 'block_info', 'fleet', 'group']:
            problems.append('unexpected modules: %s' % modules)
        listed = run(['ansible-doc', '-t', 'module', '-l', COLLECTION, '--json'], env)
        if listed.returncode != 0 or sorted(json.loads(listed.stdout)) != ['%s.%s' % (COLLECTION, m) for m in modules]:
            problems.append('ansible-doc -l lists: %s %s' % (listed.stdout.strip(), listed.stderr.strip()))

        for module in modules:
            name = '%s.%s' % (COLLECTION, module)
            text = run(['ansible-doc', '-t', 'module', name], env)
            if text.returncode != 0 or 'OPTIONS' not in text.stdout or 'EXAMPLES' not in text.stdout:
                problems.append('%s: ansible-doc exits %d: %s' % (name, text.returncode, text.stderr.strip()))
            if '[WARNING]' in text.stderr:
                problems.append('%s: ansible-doc warns: %s' % (name, text.stderr.strip()))
            as_json = run(['ansible-doc', '-t', 'module', '--json', name], env)
            try:
                entry = json.loads(as_json.stdout)[name]
            except (ValueError, KeyError) as e:
                problems.append('%s: ansible-doc --json does not parse (%s): %s' % (name, e, as_json.stderr.strip()))
                continue
            doc = entry.get('doc') or {}
            for key in ('short_description', 'description', 'options', 'author'):
                if not doc.get(key):
                    problems.append('%s: no %s' % (name, key))
            if not entry.get('examples') or not entry.get('return'):
                problems.append('%s: no EXAMPLES or RETURN' % name)
            if doc.get('attributes', {}).get('check_mode', {}).get('support') != 'full':
                problems.append('%s: check mode is not documented as supported' % name)
            check_options(name, doc.get('options'), '', problems)

        # Build the collection and install the tarball offline, as README.md says.
        built = run(['ansible-galaxy', 'collection', 'build', '--output-path', work, source], env)
        tarballs = glob.glob(os.path.join(work, 'kivo-storage-*.tar.gz'))
        if built.returncode != 0 or len(tarballs) != 1:
            problems.append('ansible-galaxy collection build: %s %s' % (built.stdout.strip(), built.stderr.strip()))
        else:
            target = os.path.join(work, 'collections')
            installed = run(['ansible-galaxy', 'collection', 'install', '--offline', '-p', target, tarballs[0]], env)
            if installed.returncode != 0:
                problems.append('ansible-galaxy collection install --offline: %s' % installed.stderr.strip())
            found = run(['ansible-doc', '-t', 'module', COLLECTION + '.fleet'],
                        dict(env, ANSIBLE_COLLECTIONS_PATH=target))
            if found.returncode != 0:
                problems.append('the installed collection is not found: %s' % found.stderr.strip())
            if os.path.exists(os.path.join(target, 'ansible_collections', 'kivo', 'storage', 'tests')):
                problems.append('the built collection carries its tests')
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for problem in problems:
        print('FAILED  ' + problem)
    print('%d modules documented, %d problems' % (len(modules), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
