#!/usr/bin/env python3
"""The same work on a fleet three ways: kivo's fan-out, one Ansible task of
kivo.storage.fleet, and one kivo.storage.block module run per device.

One kivo-device --devices N serves N devices over HTTP on loopback
(127.77.1.1 upwards, a free port each); no root is needed. On every device
the work is one sequence: register, make a block of 64 bytes holding 64
given bytes where it is missing, check it, unregister.

  (a) kivo --targets-file URLS write BLOCK FILE --create 64 --verify  (--fanout F)
  (b) ansible-playbook: one task, kivo.storage.fleet, operation block, fanout F,
      on localhost (connection local)
  (c) ansible-playbook: kivo.storage.block once per device, an inventory of N
      hosts with connection local and each its own url, --forks K
  (d) kivolib.fleet.run from a small Python script, the same sequence as a
      callable, fanout F: the binding's share of (b), without Ansible

Each variant writes a block of its own name (so each one allocates), and
afterwards kivo reads that block back from every device and compares it
with the bytes: a variant that did not do the work fails the program. For
(b) and (c) the program prints the ansible-playbook run's wall time and the
task's own time (from bench/ansible_callbacks/bench_json.py's task duration, which leaves out
Ansible's start, the inventory and the play's set-up). Times are printed,
never checked.

    bench/ansible_fleet_bench.py                    # 250 devices, a few minutes
    bench/ansible_fleet_bench.py --devices 20 --rounds 1

Needs the collection (ansible/ansible_collections/kivo/storage) and the
binding (python/kivolib) in this tree, ansible-core, and a build (--build,
default build/release).
"""

import argparse
import base64
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLLECTIONS = os.path.join(ROOT, "ansible")
BINDING = os.path.join(ROOT, "python")
FIRST_ADDRESS = "127.77.1.1"
SIZE = 64


def fail(message):
    print(f"ansible_fleet_bench: {message}", file=sys.stderr)
    sys.exit(1)


def missing(args, message):
    if args.smoke:
        print(f"SKIP: {message}")
        sys.exit(77)
    fail(message)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--devices", type=int, default=250, help="devices to serve (default 250)")
    p.add_argument("--fanout", type=int, default=64, help="devices at once for (a) and (b) (default 64)")
    p.add_argument("--forks", type=int, default=50, help="Ansible forks for (c) (default 50)")
    p.add_argument("--rounds", type=int, default=3, help="rounds of (a) and (b); the median is printed (default 3)")
    p.add_argument("--rounds-per-host", type=int, default=1, help="rounds of (c) (default 1)")
    p.add_argument("--variants", default="a,d,b,c", help="which of a, b, c, d to run (default all)")
    p.add_argument("--cpus", help="run the clients under taskset -c CPUS (the devices stay unpinned)")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the build tree")
    p.add_argument("--smoke", action="store_true",
                   help="a check that the bench still works (the test suite's): 5 devices, one round of each, "
                        "exit 77 while the collection or the binding is not in the tree")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)  # the modules run in folders of their own
    if args.smoke:
        args.devices, args.rounds, args.rounds_per_host = 5, 1, 1
    if not 1 <= args.devices <= 1000:
        p.error("--devices must be 1 to 1000")
    args.variants = set(args.variants.split(","))
    if not args.variants or not args.variants <= {"a", "b", "c", "d"}:
        p.error("--variants lists a, b, c and d, separated by commas")
    if "a" not in args.variants:
        p.error("--variants needs a: the others are measured against it")
    if args.rounds < 1 or args.rounds_per_host < 1 or args.fanout < 1 or args.forks < 1:
        p.error("--rounds, --rounds-per-host, --fanout and --forks must be at least 1")
    return args


class Bench:
    def __init__(self, args):
        self.args = args
        self.kivo = os.environ.get("KIVO", os.path.join(args.build, "cli", "kivo"))
        self.device_bin = os.environ.get("KIVO_DEVICE", os.path.join(args.build, "emulator", "kivo-device"))
        self.library = os.path.join(args.build, "src", "libkivolib.so.2")
        for path in (self.kivo, self.device_bin, self.library):
            if not os.path.exists(path):
                fail(f"{path} is missing: build the tree (cmake --build build/release) or give --build")
        collection = os.path.join(COLLECTIONS, "ansible_collections", "kivo", "storage", "galaxy.yml")
        if args.variants & {"b", "c"} and not os.path.exists(collection):
            missing(args, "the collection kivo.storage is not in this tree (ansible/ansible_collections/kivo/storage)")
        if args.variants & {"b", "d"} and not os.path.exists(os.path.join(BINDING, "kivolib", "fleet.py")):
            missing(args, "the Python binding's fleet runs are not in this tree (python/kivolib/fleet.py)")
        if not os.path.isdir(os.path.join(BINDING, "kivolib")) and args.variants != {"a"}:
            missing(args, "the Python binding is not in this tree (python/kivolib)")
        self.work = tempfile.mkdtemp(prefix="kivo-ansible-bench.")
        self.password = os.path.join(self.work, "password")
        with open(os.open(self.password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(base64.b64encode(os.urandom(18)).decode() + "\n")
        # Text, so that the modules' content and kivo's file are the same bytes.
        self.data = os.urandom(SIZE // 2).hex().encode()
        self.data_file = os.path.join(self.work, "data")
        with open(self.data_file, "wb") as f:
            f.write(self.data)
        self.urls_file = os.path.join(self.work, "urls")
        self.env = dict(os.environ)
        self.env.update({
            # The library's machine-wide files stay in the bench's folder.
            "KIVOLIB_SETTINGS_FILE": os.path.join(self.work, "settings"),
            "KIVOLIB_PROVIDER_DIR": os.path.join(self.work, "provider"),
            "KIVOLIB_LIBRARY": self.library,
            "PYTHONPATH": BINDING,
            "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
            "ANSIBLE_HOME": os.path.join(self.work, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "ansible-tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.work, "ansible-tmp"),
            "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
            "ANSIBLE_HOST_KEY_CHECKING": "False",
            "ANSIBLE_RETRY_FILES_ENABLED": "False",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_STDOUT_CALLBACK": "bench_json",
            "ANSIBLE_CALLBACK_PLUGINS": os.path.join(ROOT, "bench", "ansible_callbacks"),
        })
        for name in ("KIVO_URL", "KIVO_USER", "KIVO_PASSWORD", "KIVO_CONFIG", "ANSIBLE_CONFIG"):
            self.env.pop(name, None)
        self.device = None
        self.rows = []

    # ------------------------------------------------------------ devices

    def start_devices(self):
        ready = os.path.join(self.work, "ready")
        log = open(os.path.join(self.work, "device.log"), "w")
        self.device = subprocess.Popen(
            [self.device_bin, "--devices", str(self.args.devices), "--listen", FIRST_ADDRESS, "--http-port", "0",
             "--local-sockets", "none", "--password-file", self.password, "--client-connections", "0",
             "--ready-file", ready, "--url-list", self.urls_file],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env)
        for _ in range(600):
            if os.path.exists(ready) and os.path.getsize(ready) > 0:
                break
            if self.device.poll() is not None:
                fail(f"kivo-device stopped (exit {self.device.returncode}): see {log.name}")
            time.sleep(0.05)
        else:
            fail("kivo-device did not come up in 30 s")
        with open(self.urls_file) as f:
            self.urls = [line.strip() for line in f if line.strip()]
        if len(self.urls) != self.args.devices:
            fail(f"kivo-device lists {len(self.urls)} URLs for {self.args.devices} devices")

    def stop_devices(self):
        if self.device is not None and self.device.poll() is None:
            self.device.send_signal(signal.SIGTERM)
            try:
                self.device.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.device.kill()
                self.device.wait()

    # ------------------------------------------------------------ running

    def client(self, cmd):
        return (["taskset", "-c", self.args.cpus] if self.args.cpus else []) + cmd

    def timed(self, cmd, what):
        started = time.monotonic()
        r = subprocess.run(self.client(cmd), env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        wall = time.monotonic() - started
        if r.returncode != 0:
            fail(f"{what}: exit {r.returncode}: {self.why_failed(r.stdout) or (r.stderr or r.stdout).strip()[-1500:]}")
        return wall, r.stdout

    @staticmethod
    def why_failed(out):
        """The failed hosts' messages, and the first failed devices of a fleet task, from the report."""
        try:
            report = json.loads(out[out.index("{"):])
        except ValueError:
            return None
        lines = []
        for play in report.get("plays", []):
            for task in play.get("tasks", []):
                for host, result in task.get("hosts", {}).items():
                    if not result.get("failed"):
                        continue
                    lines.append(f"{task['task']['name']} on {host}: {result.get('msg', '')}")
                    failed = [d for d in result.get("results") or [] if d.get("failed")]
                    lines += [f"  {d.get('target')}: {d.get('error') or d.get('msg')}" for d in failed[:3]]
                    if len(failed) > 3:
                        lines.append(f"  ... and {len(failed) - 3} more devices")
        return "\n".join(lines)[:3000] or None

    def kivo_base(self):
        return [self.kivo, "--json", "--quiet", "--user", "admin", "--password-file", self.password,
                "--targets-file", self.urls_file, "--fanout", str(self.args.fanout)]

    def check_blocks(self, block, what):
        """Every device's block holds the bytes: read back by kivo, compared here."""
        out_dir = tempfile.mkdtemp(dir=self.work, prefix="read.")
        r = subprocess.run(self.kivo_base() + ["read", block, "--output-dir", out_dir], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        files = os.listdir(out_dir)
        if r.returncode != 0 or len(files) != len(self.urls):
            fail(f"{what}: {block} could be read back from {len(files)} of {len(self.urls)} devices "
                 f"(kivo exit {r.returncode}): {r.stderr.strip()[-500:]}")
        for name in files:
            with open(os.path.join(out_dir, name), "rb") as f:
                got = f.read()
            if got != self.data:
                fail(f"{what}: {block} on {name} holds {got[:80]!r}, not the {SIZE} bytes")

    # ------------------------------------------------------------ (a) (b) (c)

    def run_kivo(self, block):
        wall, out = self.timed(self.kivo_base() + ["write", block, self.data_file, "--create", str(SIZE), "--verify"],
                               "(a) kivo write")
        summary = next(json.loads(line)["summary"] for line in out.splitlines() if '"summary"' in line)
        if summary["succeeded"] != len(self.urls):
            fail(f"(a) kivo write: {summary['succeeded']} of {summary['targets']} devices succeeded")
        return wall, None

    def playbook(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def common_play_vars(self):
        return (f"    kivo_password: \"{{{{ lookup('file', '{self.password}') }}}}\"\n"
                f"    kivo_content: \"{self.data.decode()}\"\n")

    def run_fleet_task(self, block):
        book = self.playbook(f"fleet-{block}.yml", f"""- hosts: localhost
  connection: local
  gather_facts: false
  vars:
{self.common_play_vars()}    kivo_urls: {json.dumps(self.urls)}
  tasks:
    - name: fleet
      kivo.storage.fleet:
        targets: "{{{{ kivo_urls }}}}"
        operation: block
        block: {{name: {block}, size: {SIZE}, content: "{{{{ kivo_content }}}}"}}
        user: admin
        password: "{{{{ kivo_password }}}}"
        fanout: {self.args.fanout}
        fail_on: any
""")
        wall, out = self.timed(["ansible-playbook", "-i", "localhost,", book], "(b) kivo.storage.fleet")
        task = self.task_of(out, "fleet")
        results = task["hosts"]["localhost"].get("results") or []
        changed = sum(1 for r in results if r.get("changed"))
        if len(results) != len(self.urls) or changed != len(self.urls):
            fail(f"(b) kivo.storage.fleet: {len(results)} results, {changed} changed, for {len(self.urls)} devices")
        return wall, self.duration(task)

    def run_per_host(self, block):
        inventory = os.path.join(self.work, "inventory.yml")
        with open(inventory, "w") as f:
            f.write("all:\n  vars:\n    ansible_connection: local\n    ansible_python_interpreter: /usr/bin/python3\n"
                    "  hosts:\n")
            for i, url in enumerate(self.urls, 1):
                f.write(f"    d{i:04d}:\n      kivo_url: {url}\n")
        book = self.playbook(f"per-host-{block}.yml", f"""- hosts: all
  gather_facts: false
  vars:
{self.common_play_vars()}  tasks:
    - name: block
      kivo.storage.block:
        url: "{{{{ kivo_url }}}}"
        user: admin
        password: "{{{{ kivo_password }}}}"
        name: {block}
        size: {SIZE}
        content: "{{{{ kivo_content }}}}"
""")
        wall, out = self.timed(["ansible-playbook", "-i", inventory, "--forks", str(self.args.forks), book],
                               "(c) kivo.storage.block per device")
        task = self.task_of(out, "block")
        changed = sum(1 for h in task["hosts"].values() if h.get("changed"))
        if len(task["hosts"]) != len(self.urls) or changed != len(self.urls):
            fail(f"(c) kivo.storage.block: {len(task['hosts'])} hosts, {changed} changed, for {len(self.urls)}")
        return wall, self.duration(task)

    def run_binding(self, block):
        script = os.path.join(self.work, "binding_fleet.py")
        with open(script, "w") as f:
            f.write(f"""import json, sys, time
import kivolib.fleet
data = {self.data!r}
def op(s):
    b = s.find_block({block!r}) or s.allocate({block!r}, {SIZE})
    if b.read({SIZE}) != data:
        b.write(data)
    return True
urls = [line.strip() for line in open({self.urls_file!r}) if line.strip()]
password = open({self.password!r}).readline().rstrip("\\n")
started = time.monotonic()
results = list(kivolib.fleet.run(urls, op, fanout={self.args.fanout}, user="admin", password=password))
elapsed = time.monotonic() - started
print(json.dumps({{"ok": sum(1 for r in results if r.ok), "results": len(results), "elapsed": elapsed,
                  "error": next((str(r.error) for r in results if not r.ok), None)}}))
""")
        # The interpreter the modules run under (the inventories name it).
        wall, out = self.timed(["/usr/bin/python3", script], "(d) kivolib.fleet.run")
        r = json.loads(out)
        if r["ok"] != len(self.urls) or r["results"] != len(self.urls):
            fail(f"(d) kivolib.fleet.run: {r['ok']} of {r['results']} devices succeeded: {r['error']}")
        return wall, r["elapsed"]

    @staticmethod
    def task_of(out, name):
        report = json.loads(out[out.index("{"):])
        for play in report["plays"]:
            for task in play["tasks"]:
                if task["task"]["name"] == name:
                    return task
        fail(f"the bench_json callback's report has no task {name}")

    @staticmethod
    def duration(task):
        d = task["task"]["duration"]
        start, end = (datetime.datetime.fromisoformat(d[k].rstrip("Z")) for k in ("start", "end"))
        return (end - start).total_seconds()

    def measure(self, label, fn, key, rounds):
        walls, tasks = [], []
        for r in range(rounds):
            block = f"bench-{key}-{r + 1}"
            wall, task = fn(block)
            self.check_blocks(block, label)
            walls.append(wall)
            if task is not None:
                tasks.append(task)
        self.rows.append((label, statistics.median(walls), statistics.median(tasks) if tasks else None, rounds))

    # ------------------------------------------------------------ report

    def report(self):
        a = self.rows[0][1]
        print()
        print(f"{self.args.devices} devices (one kivo-device --devices {self.args.devices}, HTTP on loopback); "
              f"on each: register, a {SIZE}-byte block made and written where missing, checked, unregister. "
              f"Every variant's blocks were read back and compared.")
        print(f"load average before: {self.load_before}; cores: {os.cpu_count()}"
              + (f"; clients on cores {self.args.cpus}" if self.args.cpus else ""))
        print()
        head = f"{'variant':<58} {'rounds':>6} {'wall s':>8} {'x (a)':>7} {'task s':>8} {'x (a)':>7}"
        print(head)
        print("-" * len(head))
        for label, wall, task, rounds in self.rows:
            task_text = f"{task:8.2f} {task / a:7.1f}" if task is not None else f"{'':8} {'':7}"
            print(f"{label:<58} {rounds:>6} {wall:8.2f} {wall / a:7.1f} {task_text}")
        print()
        print("wall: the whole command (for ansible-playbook: start, inventory, play and task); task: for (b) "
              "and (c) the task's own duration as the bench_json callback reports it, for (d) the time of "
              "kivolib.fleet.run alone (after Python's start and the imports).")

    def run(self):
        self.load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
        self.start_devices()
        try:
            self.measure(f"(a) kivo write --create --verify, --fanout {self.args.fanout}", self.run_kivo, "a",
                         self.args.rounds)
            if "d" in self.args.variants:
                self.measure(f"(d) kivolib.fleet.run in a Python script, fanout {self.args.fanout}",
                             self.run_binding, "d", self.args.rounds)
            if "b" in self.args.variants:
                self.measure(f"(b) kivo.storage.fleet, one task, fanout {self.args.fanout}", self.run_fleet_task,
                             "b", self.args.rounds)
            if "c" in self.args.variants:
                self.measure(f"(c) kivo.storage.block per device, --forks {self.args.forks}", self.run_per_host, "c",
                             self.args.rounds_per_host)
        finally:
            self.stop_devices()
        self.report()


def main():
    args = parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
