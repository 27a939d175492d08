#!/usr/bin/python3
"""Runs one playbook of the kivo.storage tests with the real ansible-playbook
against real kivo-device processes, in a temporary directory of its own.

    run_playbook.py PLAYBOOK [--fleet N] [--legacy-mode] [--expect REGEX]...

It starts one device serving HTTP, HTTPS (a certificate of a CA made for the
run) and the local channel, and with --fleet one more kivo-device serving N
devices on addresses of their own. The playbook gets their URLs, the CA, the
kivo binary and the credentials as extra variables (see VARIABLES below); its
own assert tasks decide the outcome. ansible-playbook runs with -vvv and no
home configuration, and the run fails when the device password or the secret
block content appears anywhere in its output, whatever the playbook did.

Environment (set by ctest): KIVO, KIVO_DEVICE, KIVOLIB_LIBRARY, PYTHONPATH,
ANSIBLE_COLLECTIONS_PATH; ANSIBLE_PLAYBOOK names the program (default: on PATH).
"""
from __future__ import annotations

import argparse
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VARIABLES = """
kivo_bin           the kivo program
kivo_url           the single device over HTTP (127.0.0.1)
kivo_https_url     the same device over HTTPS
kivo_ca_file       the CA that issued the device's certificate
kivo_other_ca_file a CA that did not
kivo_user          the device's user name
kivo_password      the device's password (also in KIVO_PASSWORD)
kivo_secret        a secret block content that must never be shown
kivo_work          the run's temporary directory
kivo_provider_dir  the single device's local channel (KIVOLIB_PROVIDER_DIR)
fleet_urls         with --fleet: the N devices' HTTP URLs
fleet_dead_url     with --fleet: a URL where nothing listens
fleet_net          with --fleet: the devices' first three address bytes
fleet_port         with --fleet: the devices' HTTP port
"""

START_SECONDS = 60  # how long a kivo-device may take to serve, on a loaded machine


def fail(message):
    print('run_playbook: ' + message, file=sys.stderr)
    sys.exit(1)


def run_quiet(args, cwd):
    done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        fail('%s failed:\n%s' % (' '.join(args), done.stdout))


def make_certificates(work):
    """A CA, a server certificate it issued for 127.0.0.1 and localhost
    (key and certificate in server.pem, as kivo-device reads them) and an
    unrelated CA."""
    for ca in ('test-ca', 'other-ca'):
        run_quiet(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                   '-nodes', '-days', '2', '-subj', '/CN=' + ca,
                   '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
                   '-keyout', ca + '.key', '-out', ca + '.pem'], work)
    run_quiet(['openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
               '-subj', '/CN=127.0.0.1', '-keyout', 'server.pem', '-out', 'server.csr'], work)
    with open(os.path.join(work, 'server.ext'), 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n')
    run_quiet(['openssl', 'x509', '-req', '-in', 'server.csr', '-CA', 'test-ca.pem', '-CAkey', 'test-ca.key',
               '-CAcreateserial', '-days', '2', '-extfile', 'server.ext', '-out', 'server.crt'], work)
    with open(os.path.join(work, 'server.crt')) as src, open(os.path.join(work, 'server.pem'), 'a') as dst:
        dst.write(src.read())


def read_ready(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip('\n').partition('=')
            values[key] = value
    return values


class Device:
    """One kivo-device process, stopped (SIGTERM, then waited for) at exit."""

    def __init__(self, work, name, args):
        self.ready = os.path.join(work, name + '.ready')
        self.log = open(os.path.join(work, name + '.log'), 'w')
        self.proc = subprocess.Popen([os.environ['KIVO_DEVICE'], '--ready-file', self.ready] + args,
                                     cwd=work, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def wait_ready(self):
        end = time.monotonic() + START_SECONDS
        while time.monotonic() < end:
            if os.path.exists(self.ready) and os.path.getsize(self.ready) > 0:
                return read_ready(self.ready)
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def start_single(work, password_file, legacy_mode):
    args = ['--http-port', '0', '--https-port', '0', '--cert', 'server.pem', '--state', 'state.db',
            '--provider-dir', os.path.join(work, 'provider'), '--password-file', password_file]
    if legacy_mode:
        args += ['--legacy-mode', 'true']
    device = Device(work, 'device', args)
    ready = device.wait_ready()
    if ready is None:
        device.stop()
        fail('kivo-device did not start:\n' + open(os.path.join(work, 'device.log')).read())
    return device, ready


def start_fleet(work, password_file, count):
    """N devices on NET.1 .. NET.N, one port for all (a URL template has one
    port). Another test may hold the port on its own addresses, so a net and
    a port are drawn at random, and drawn again when the emulator cannot start."""
    for attempt in range(5):
        net = '127.%d.%d' % (random.randint(40, 239), random.randint(1, 250))
        port = random.randint(20000, 39999)
        device = Device(work, 'fleet%d' % attempt,
                        ['--devices', str(count), '--listen', net + '.1', '--http-port', str(port),
                         '--local-sockets', 'none', '--provider-dir', os.path.join(work, 'fleet-provider'),
                         '--password-file', password_file])
        ready = device.wait_ready()
        if ready is not None:
            urls = [ready['DEVICE_%d_HTTP_URL' % i] for i in range(1, count + 1)]
            return device, net, port, urls
        device.stop()
    fail('the fleet kivo-device did not start:\n' + open(os.path.join(work, 'fleet4.log')).read())


def ansible_environment(work, password):
    env = dict(os.environ)
    for name in ('KIVO_URL', 'KIVO_USER', 'KIVO_APP_VENDOR', 'KIVO_APP_NAME', 'KIVO_APP_VERSION', 'KIVO_CONFIG',
                 'KIVOLIB_CA_FILE', 'XDG_CONFIG_HOME', 'http_proxy', 'https_proxy', 'ANSIBLE_CONFIG'):
        env.pop(name, None)
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, 'tmp'))
    config = os.path.join(work, 'ansible.cfg')
    open(config, 'w').close()
    env.update(
        HOME=home,
        ANSIBLE_CONFIG=config,
        ANSIBLE_LOCAL_TEMP=os.path.join(home, 'tmp', 'local'),
        ANSIBLE_REMOTE_TEMP=os.path.join(home, 'tmp', 'remote'),
        ANSIBLE_HOST_KEY_CHECKING='False',
        ANSIBLE_PYTHON_INTERPRETER='/usr/bin/python3',
        ANSIBLE_NOCOLOR='1',
        ANSIBLE_FORCE_COLOR='0',
        ANSIBLE_RETRY_FILES_ENABLED='False',
        ANSIBLE_NO_TARGET_SYSLOG='True',  # the modules' invocation lines stay out of the machine's log
        ANSIBLE_GALAXY_CACHE_DIR=os.path.join(home, 'galaxy-cache'),
        ANSIBLE_PERSISTENT_CONTROL_PATH_DIR=os.path.join(home, 'cp'),
        # The library's machine-wide files and the local channel stay inside the run.
        KIVOLIB_PROVIDER_DIR=os.path.join(work, 'provider'),
        KIVOLIB_SETTINGS_FILE=os.path.join(work, 'settings'),
        KIVOLIB_PRODUCT_UUID_FILE=os.path.join(work, 'product_uuid'),
        KIVOLIB_CERT_STORE=os.path.join(work, 'certs'),
        KIVO_PASSWORD=password,
        no_proxy='*',
    )
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('playbook')
    parser.add_argument('--fleet', type=int, default=0, help='also serve N devices of a fleet')
    parser.add_argument('--legacy-mode', action='store_true',
                        help='the single device takes requests through the local channel')
    parser.add_argument('--expect', action='append', default=[], metavar='REGEX',
                        help='a line of the output must match (what the callback prints, such as a diff)')
    options = parser.parse_args()
    for name in ('KIVO', 'KIVO_DEVICE', 'ANSIBLE_COLLECTIONS_PATH'):
        if not os.environ.get(name):
            fail(name + ' is not set')

    work = tempfile.mkdtemp(prefix='kivo-ansible.')
    os.chmod(work, 0o700)
    devices = []
    try:
        for sub in ('provider', 'fleet-provider', 'certs'):
            os.makedirs(os.path.join(work, sub))
        with open(os.path.join(work, 'product_uuid'), 'w') as f:
            f.write('4C4C4544-0042-3510-8052-B4C04F4E3132\n')
        password = 'pw-' + secrets.token_hex(12)
        secret = 'secret-content-' + secrets.token_hex(12)
        password_file = os.path.join(work, 'device-password')
        fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (password + '\n').encode())
        os.close(fd)
        make_certificates(work)

        device, ready = start_single(work, password_file, options.legacy_mode)
        devices.append(device)
        variables = {
            'kivo_bin': os.environ['KIVO'],
            'kivo_url': ready['HTTP_URL'],
            'kivo_https_url': ready['HTTPS_URL'],
            'kivo_ca_file': os.path.join(work, 'test-ca.pem'),
            'kivo_other_ca_file': os.path.join(work, 'other-ca.pem'),
            'kivo_user': 'admin',
            'kivo_password': password,
            'kivo_secret': secret,
            'kivo_work': work,
            'kivo_provider_dir': os.path.join(work, 'provider'),
        }
        if options.fleet:
            fleet, net, port, urls = start_fleet(work, password_file, options.fleet)
            devices.append(fleet)
            variables.update(fleet_urls=urls, fleet_net=net, fleet_port=port,
                             fleet_dead_url='http://%s.%d:%d/StorageService' % (net, options.fleet + 1, port))
        vars_file = os.path.join(work, 'vars.json')
        fd = os.open(vars_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, json.dumps(variables).encode())
        os.close(fd)

        playbook = os.path.abspath(options.playbook)
        command = [os.environ.get('ANSIBLE_PLAYBOOK', 'ansible-playbook'), '-i', 'localhost,', '-c', 'local',
                   '-vvv', '-e', '@' + vars_file, playbook]
        log_path = os.path.join(work, 'ansible.log')
        with open(log_path, 'w') as log:
            rc = subprocess.run(command, cwd=work, env=ansible_environment(work, password),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT).returncode
        with open(log_path, errors='replace') as f:
            output = f.read()

        problems = []
        if rc != 0:
            problems.append('ansible-playbook exited with %d' % rc)
        for what, value in (('the device password', password), ('the secret block content', secret)):
            if value in output:
                lines = [n + 1 for n, line in enumerate(output.splitlines()) if value in line]
                problems.append('%s appears in the output (lines %s)' % (what, lines[:10]))
        for pattern in options.expect:
            if not re.search(pattern, output, re.MULTILINE):
                problems.append('no line of the output matches %r' % pattern)
        if problems:
            shown = output.replace(password, '<PASSWORD>').replace(secret, '<SECRET>')
            print(shown[-60000:])
            fail('; '.join(problems))
        recap = output[output.rfind('PLAY RECAP'):] if 'PLAY RECAP' in output else output[-2000:]
        print(recap.strip())
        print('run_playbook: %s passed' % os.path.basename(playbook))
    finally:
        for device in reversed(devices):
            device.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
