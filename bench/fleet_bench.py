#!/usr/bin/env python3
"""The fleet figures: what one kivo run costs on hundreds of devices.

Brings up the network-namespace lab (scripts/fleet-lab.sh: N devices behind
one wirefilter, D ms away from the console), runs kivo's fan-out on it over
HTTP and HTTPS, with and without blackholed devices, next to the way a
script does it today (xargs -P 64 over single kivo runs), then one
kivo-device --devices 1000 on loopback, and prints one table. kivo runs
pinned to two cores (taskset -c 0,1); the devices, the switches and
wirefilter run on the other cores (KIVO_LAB_CPUS), as real devices are other
machines: their CPU must not be charged to the client.

The per-device sequence is `write --create 4K --verify BLOCK FILE`:
register, allocate where missing, 4 KiB write, read back, unregister.

The floor of a run is the larger of
  (a) round trips of one sequence x RTT x devices / fan-out: counted on a
      verbose emulator (each HTTP exchange, 401 challenges included, one per
      line; connections by their number; TLS 1.3 one more round trip), the
      RTT from ping in the lab;
  (b) the client CPU of the same work on one thread (--fanout 1) / 2 cores,
      or the fan-out run's own CPU / 2 where that is less.

Timings are printed, never checked: the program fails only when the lab or
an operation does. Needs root (the lab's namespaces).

    sudo bench/fleet_bench.py            # about a minute
    sudo bench/fleet_bench.py --quick    # one round of each, smaller fleets
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "scripts", "fleet-lab.sh")
CONSOLE_NS = "kl-con"
LOOP_NS = "kl-loop"  # a namespace of its own: loopback ports of others never clash
CLIENT_CPUS = "0,1"
CLIENT_CORES = 2
BLOCK = "fleetbench"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def fail(message):
    print(f"fleet_bench: {message}", file=sys.stderr)
    sys.exit(1)


class Run:
    """One finished command: wall time, the CPU and peak RSS of it and its
    waited-for children (os.wait4), its output and its records."""

    def __init__(self, wall, rusage, status, out, err):
        self.wall = wall
        self.cpu = rusage.ru_utime + rusage.ru_stime
        self.rss_kib = rusage.ru_maxrss
        self.status = status
        self.out = out
        self.err = err

    def records(self):
        recs = [json.loads(line) for line in self.out.splitlines() if line.startswith("{")]
        summary = next((r["summary"] for r in recs if "summary" in r), None)
        return [r for r in recs if "target" in r], summary


def run(cmd, env=None, stdin=None):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=stdin or subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        _, status, rusage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Run(wall, rusage, proc.returncode, out.read().decode(errors="replace"),
                   err.read().decode(errors="replace"))


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns, "taskset", "-c", CLIENT_CPUS] + cmd


def proc_cpu(pids):
    """CPU seconds (user + system) the processes have used so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


class Bench:
    def __init__(self, args):
        self.args = args
        build = args.build
        self.kivo = os.environ.get("KIVO", os.path.join(build, "cli", "kivo"))
        self.device = os.environ.get("KIVO_DEVICE", os.path.join(build, "emulator", "kivo-device"))
        self.lab_dir = os.environ.get("KIVO_LAB_DIR", "/run/kivo-lab")
        self.work = tempfile.mkdtemp(prefix="kivo-fleet-bench.")
        self.env = dict(os.environ)
        # The library's machine-wide settings stay in the bench's folder.
        self.env["KIVOLIB_SETTINGS_FILE"] = os.path.join(self.work, "settings")
        self.env["KIVOLIB_PROVIDER_DIR"] = os.path.join(self.work, "provider")
        self.env["KIVO_DEVICE"] = self.device
        self.data = os.path.join(self.work, "data-4k")
        with open(self.data, "wb") as f:
            f.write(os.urandom(4096))
        self.rows = []
        self.notes = []

    # ------------------------------------------------------------ helpers

    def kivo_cmd(self, targets_file, fanout, command, extra=()):
        return [self.kivo, "--json", "--quiet", "--user", "admin", "--password-file", self.password,
                "--targets-file", targets_file, "--fanout", str(fanout), *extra, *command]

    def sequence(self):
        return ["write", "--create", "4K", "--verify", BLOCK, self.data]

    def fleet(self, ns, targets_file, fanout, command, expect, extra=(), env=None, what=""):
        r = run(in_ns(ns, self.kivo_cmd(targets_file, fanout, command, extra)), env=env or self.env)
        recs, summary = r.records()
        if summary is None or len(recs) != summary["targets"]:
            fail(f"{what}: kivo gave no complete set of records (exit {r.status}): {r.err.strip()[:400]}")
        if summary["succeeded"] != expect:
            bad = next((x for x in recs if not x["ok"]), {})
            fail(f"{what}: {summary['succeeded']} of {summary['targets']} devices succeeded, {expect} expected; "
                 f"first failure: {json.dumps(bad)[:400]}")
        r.recs, r.summary = recs, summary
        return r

    def rounds(self, fn):
        runs = [fn() for _ in range(self.args.rounds)]
        self.last_rounds_wall = sum(r.wall for r in runs)
        runs.sort(key=lambda r: r.wall)
        return runs[len(runs) // 2], runs[0]

    def lab(self, *args, check=True):
        r = run([LAB, *args], env=self.env)
        if check and r.status != 0:
            fail(f"fleet-lab.sh {' '.join(args)} failed ({r.status}): {(r.err + r.out).strip()}")
        return r

    def ping_rtt_ms(self, host):
        r = run(["ip", "netns", "exec", CONSOLE_NS, "ping", "-c", "100", "-i", "0.01", "-q", host])
        for line in r.out.splitlines():
            if line.startswith("rtt"):
                mn, avg, mx, _ = line.split("=")[1].strip().split()[0].split("/")
                return float(mn), float(avg), float(mx)
        fail(f"no ping answer from {host}")

    # ------------------------------------------------------------ round trips

    def count_round_trips(self):
        """Runs one device sequence against a verbose emulator in a namespace
        of its own and counts the round trips on its log."""
        ns = "kl-count"
        run(["ip", "netns", "add", ns])
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        tls = os.path.join(self.lab_dir, "tls")
        cert = os.path.join(self.work, "count-cert.pem")
        ext = os.path.join(self.work, "count-ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.5\nextendedKeyUsage=serverAuth\n")
        r = run(["openssl", "x509", "-req", "-in", f"{tls}/server.csr", "-CA", f"{tls}/ca.pem", "-CAkey",
                 f"{tls}/ca.key", "-set_serial", "7", "-days", "1", "-out", cert, "-extfile", ext])
        if r.status:
            fail(f"openssl: {r.err}")
        log = os.path.join(self.work, "count.log")
        ready = os.path.join(self.work, "count.ready")
        device = subprocess.Popen(
            ["ip", "netns", "exec", ns, self.device, "--verbose", "--listen", "127.0.0.5", "--http-port", "16992",
             "--https-port", "16993", "--cert", cert, "--key", f"{tls}/server.key", "--local-sockets", "none",
             "--password-file", self.password, "--ready-file", ready],
            stdout=subprocess.DEVNULL, stderr=open(log, "w"), env=self.env)
        try:
            for _ in range(100):
                if os.path.exists(ready) and os.path.getsize(ready) > 0:
                    break
                time.sleep(0.05)
            counts = {}
            for scheme, port in (("http", 16992), ("https", 16993)):
                targets = os.path.join(self.work, f"count-{scheme}")
                with open(targets, "w") as f:
                    f.write(f"{scheme}://127.0.0.5:{port}/StorageService\n")
                env = dict(self.env, KIVOLIB_CA_FILE=f"{tls}/ca.pem")
                # The first run allocates the block; the counted one finds it,
                # as every timed run on the lab does.
                self.fleet(ns, targets, 1, self.sequence(), 1, env=env, what="count")
                before = open(log).read().count("\n")
                self.fleet(ns, targets, 1, self.sequence(), 1, env=env, what="count")
                lines = [x for x in open(log).read().splitlines()[before:] if " http=" in x]
                conns = {x.split(" conn=")[1].split()[0] for x in lines}
                challenges = sum(1 for x in lines if " http=401" in x)
                tls_rtts = 0
                if scheme == "https":
                    probe = run(["ip", "netns", "exec", ns, "openssl", "s_client", "-connect", f"127.0.0.5:{port}",
                                 "-CAfile", f"{tls}/ca.pem"], stdin=subprocess.DEVNULL)
                    tls_rtts = 1 if "TLSv1.3" in probe.out else 2
                    self.tls_version = "TLS 1.3" if tls_rtts == 1 else "TLS 1.2"
                counts[scheme] = {
                    "connections": len(conns), "exchanges": len(lines) - challenges, "challenges": challenges,
                    "tls": tls_rtts * len(conns),
                    "total": len(conns) * (1 + tls_rtts) + len(lines),
                    "commands": [x.split("auth=")[1].split()[1] for x in lines if "auth=" in x],
                }
            return counts
        finally:
            device.terminate()
            device.wait()
            run(["ip", "netns", "del", ns])

    # ------------------------------------------------------------ the lab

    def lab_part(self):
        a = self.args
        n, k = a.devices, a.blackhole
        self.lab("up", str(n), "--blackhole", str(k), "--https", "--delay-ms", str(a.delay_ms))
        try:
            self.lab("blackhole", "off")
            urls = os.path.join(self.lab_dir, "urls")
            urls_https = os.path.join(self.lab_dir, "urls-https")
            self.password = os.path.join(self.lab_dir, "password")
            https_env = dict(self.env, KIVOLIB_CA_FILE=os.path.join(self.lab_dir, "tls", "ca.pem"))
            hosts = [line.split("/")[2].split(":")[0] for line in open(urls)]
            rtts = [self.ping_rtt_ms(h) for h in (hosts[0], hosts[len(hosts) // 2], hosts[-1])]
            self.rtt_ms = statistics.mean(x[1] for x in rtts)
            self.rtt_text = (f"ping from the console: min {min(x[0] for x in rtts):.2f}, "
                             f"avg {self.rtt_ms:.2f}, max {max(x[2] for x in rtts):.2f} ms")

            self.counts = self.count_round_trips()
            fanout = a.fanout
            lab_pids = self.lab_pids()

            # Blocks allocated once; the timed runs find them.
            self.fleet(CONSOLE_NS, urls, fanout, self.sequence(), n, what="warm-up")

            cpu_base = {}
            single = {}
            for scheme, file, env in (("http", urls, self.env), ("https", urls_https, https_env)):
                one = self.fleet(CONSOLE_NS, file, 1, self.sequence(), n, env=env, what=f"{scheme} fanout 1")
                cpu_base[scheme] = one
                single[scheme] = statistics.median(x["elapsedMs"] for x in one.recs)

            for scheme, file, env in (("http", urls, self.env), ("https", urls_https, https_env)):
                before = {part: proc_cpu(pids) for part, pids in lab_pids.items()}
                med, best = self.rounds(lambda: self.fleet(CONSOLE_NS, file, fanout, self.sequence(), n, env=env,
                                                           what=f"{scheme} fan-out"))
                busy = {part: (proc_cpu(pids) - before[part]) / self.last_rounds_wall
                        for part, pids in lab_pids.items()}
                rt = self.counts[scheme]["total"]
                floor_rt = rt * self.rtt_ms / 1000 * n / min(fanout, n)
                # The work on one thread is the floor's CPU part; where the
                # fan-out itself used less CPU than that, its own CPU bounds
                # the work instead (waiting on one thread costs CPU too).
                floor_cpu = min(cpu_base[scheme].cpu, med.cpu) / CLIENT_CORES
                floor = max(floor_rt, floor_cpu)
                per_dev_rss = (med.rss_kib - cpu_base[scheme].rss_kib) / (min(fanout, n) - 1)
                self.row(f"{n} devices, write+verify, {scheme.upper()}", med, best, n,
                         floor=floor, floor_text=f"{floor_rt:.3f} rt / {floor_cpu:.3f} cpu",
                         rss_dev=per_dev_rss)
                self.notes.append(
                    f"{scheme.upper()}: one sequence alone takes {single[scheme]:.0f} ms (median record of the "
                    f"--fanout 1 run) = {single[scheme] / self.rtt_ms:.1f} RTT for {rt} counted round trips; "
                    f"--fanout 1 over {n} devices: {cpu_base[scheme].wall:.2f} s wall, "
                    f"{cpu_base[scheme].cpu:.3f} s CPU, peak RSS {cpu_base[scheme].rss_kib / 1024:.1f} MiB; "
                    f"while the fan-out ran, the devices kept {busy['devices']:.2f} cores busy in all, wirefilter "
                    f"{busy['wirefilter']:.0%} of its one core, the switches {busy['switches']:.0%} of theirs in all")
                if scheme == "http":
                    self.http_med = med

            # Dead devices: each should cost one connect timeout, once.
            self.lab("blackhole", "on")
            try:
                ct = a.connect_timeout
                med, best = self.rounds(lambda: self.fleet(
                    CONSOLE_NS, urls, fanout, self.sequence(), n - k, extra=("--connect-timeout", str(ct)),
                    what="blackholed"))
                kinds = sorted({str(x.get("timeout")) for x in med.recs if not x["ok"]})
                self.row(f"{n} devices, {k} blackholed, HTTP", med, best, n,
                         extra=f"+{med.wall - self.http_med.wall:.2f} s vs --connect-timeout {ct}"
                               f" (timeouts: {','.join(kinds)})")
            finally:
                self.lab("blackhole", "off")

            med, best = self.rounds(lambda: self.fleet(CONSOLE_NS, urls, fanout, ["df"], n, what="df"))
            self.row(f"{n} devices, df, HTTP", med, best, n)

            # The way a script does it today: one kivo run per device.
            for name, command in (("write+verify", self.sequence()), ("df", ["df"])):
                xargs = ["xargs", "-P", "64", "-I{}", self.kivo, "--quiet", "--user", "admin", "--password-file",
                         self.password, "--url", "{}", *command]
                med, best = self.rounds(lambda: self.xargs(xargs, urls))
                self.row(f"{n} devices, {name}, HTTP, xargs -P 64", med, best, n)
        finally:
            if not a.keep_lab:
                self.lab("down", check=False)

    def xargs(self, cmd, urls):
        with open(urls) as f:
            r = run(in_ns(CONSOLE_NS, cmd), env=self.env, stdin=f)
        if r.status:
            fail(f"xargs path failed ({r.status}): {r.err.strip()[:400]}")
        return r

    def lab_pids(self):
        devices = []
        base = os.path.join(self.lab_dir, "dev")
        for d in os.listdir(base):
            try:
                devices.append(int(open(os.path.join(base, d, "pid")).read()))
            except (OSError, ValueError):
                pass
        def pids(*names):
            found = []
            for name in names:
                try:
                    found.append(int(open(os.path.join(self.lab_dir, name)).read()))
                except (OSError, ValueError):
                    pass
            return found
        return {"devices": devices, "wirefilter": pids("wirefilter.pid"),
                "switches": pids("sw-bridge.pid", "sw-console.pid")}

    # ------------------------------------------------------------ loopback

    def loopback_part(self):
        a = self.args
        n = a.loopback_devices
        run(["ip", "netns", "add", LOOP_NS])
        run(["ip", "-n", LOOP_NS, "link", "set", "lo", "up"])
        password = os.path.join(self.work, "loop-password")
        fd = os.open(password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, os.urandom(12).hex().encode() + b"\n")
        os.close(fd)
        self.password = password
        urls = os.path.join(self.work, "loop-urls")
        ready = os.path.join(self.work, "loop-ready")
        cpus = os.environ.get("KIVO_LAB_CPUS", f"2-{os.cpu_count() - 1}" if os.cpu_count() >= 4 else "0")
        started = time.monotonic()
        device = subprocess.Popen(
            ["ip", "netns", "exec", LOOP_NS, "taskset", "-c", cpus, self.device, "--devices", str(n),
             "--local-sockets", "none", "--password-file", password, "--url-list", urls, "--ready-file", ready],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "loop.log"), "w"), env=self.env)
        try:
            while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
                if device.poll() is not None:
                    fail(f"kivo-device --devices {n} stopped: {open(os.path.join(self.work, 'loop.log')).read()}")
                if time.monotonic() - started > 120:
                    fail(f"kivo-device --devices {n} not ready after 120 s")
                time.sleep(0.05)
            self.notes.append(f"kivo-device --devices {n}: ready in {time.monotonic() - started:.2f} s")
            first = os.path.join(self.work, "loop-urls-250")
            with open(urls) as f, open(first, "w") as g:
                g.writelines(f.readlines()[:250])
            m = min(250, n)
            med, best = self.rounds(lambda: self.fleet(LOOP_NS, first, a.fanout, ["df"], m, what="loopback df"))
            self.row(f"{m} devices, df, loopback", med, best, m)
            med, best = self.rounds(lambda: self.fleet(LOOP_NS, urls, a.fanout, ["df"], n, what="loopback df"))
            self.row(f"{n} devices, df, loopback", med, best, n)
            self.fleet(LOOP_NS, urls, a.fanout, self.sequence(), n, what="loopback warm-up")
            med, best = self.rounds(lambda: self.fleet(LOOP_NS, urls, a.fanout, self.sequence(), n,
                                                       what="loopback write"))
            self.row(f"{n} devices, write+verify, loopback", med, best, n)
        finally:
            device.terminate()
            device.wait()
            run(["ip", "netns", "del", LOOP_NS])

    # ------------------------------------------------------------ output

    def row(self, name, med, best, n, floor=None, floor_text="", rss_dev=None, extra=""):
        self.rows.append((name, med.wall, best.wall, floor, floor_text, med.cpu, med.cpu / n * 1000,
                          med.rss_kib / 1024, rss_dev, extra))

    def print_table(self):
        a = self.args
        print()
        print(f"fleet benchmark: kivo pinned to cores {CLIENT_CPUS}, devices and network on "
              f"{os.environ.get('KIVO_LAB_CPUS', 'the other cores')}; fan-out {a.fanout}; "
              f"median of {a.rounds} rounds (best in brackets)")
        if hasattr(self, "rtt_text"):
            print(f"lab: {a.devices} devices, wirefilter {a.delay_ms} ms round trip; {self.rtt_text}")
            for scheme, c in self.counts.items():
                tls = f" + {c['tls']} {self.tls_version}" if c["tls"] else ""
                print(f"round trips per device sequence, {scheme.upper()}: {c['total']} = {c['connections']} TCP"
                      f"{tls} + {c['challenges']} 401 + {c['exchanges']} exchanges ({' '.join(c['commands'])})")
        print()
        head = ("case", "wall s", "floor s", "ratio", "floor: rtt / cpu", "CPU s", "CPU/dev ms", "RSS MiB",
                "RSS/dev KiB", "")
        fmt = "{:<44} {:>15} {:>7} {:>6} {:>18} {:>6} {:>10} {:>8} {:>11}  {}"
        print(fmt.format(*head))
        for name, wall, best, floor, floor_text, cpu, cpu_dev, rss, rss_dev, extra in self.rows:
            print(fmt.format(name, f"{wall:.3f} ({best:.3f})", f"{floor:.3f}" if floor else "-",
                             f"{wall / floor:.2f}" if floor else "-", floor_text or "-", f"{cpu:.3f}",
                             f"{cpu_dev:.2f}", f"{rss:.1f}", f"{rss_dev:.1f}" if rss_dev is not None else "-", extra))
        if self.notes:
            print()
            for note in self.notes:
                print(f"- {note}")

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--devices", type=int, default=250, help="devices in the lab (default 250)")
    p.add_argument("--blackhole", type=int, default=25, help="of them blackholed in one run (default 25)")
    p.add_argument("--delay-ms", type=int, default=2, help="round trip the wirefilter adds (default 2)")
    p.add_argument("--fanout", type=int, default=64, help="kivo --fanout (default 64)")
    p.add_argument("--connect-timeout", type=float, default=3, help="kivo --connect-timeout in the blackhole run")
    p.add_argument("--loopback-devices", type=int, default=1000, help="kivo-device --devices on loopback")
    p.add_argument("--rounds", type=int, default=3, help="rounds of each timed run (default 3)")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the build tree")
    p.add_argument("--only", choices=("lab", "loopback"), help="run one part")
    p.add_argument("--keep-lab", action="store_true", help="leave the lab up at the end")
    p.add_argument("--quick", action="store_true", help="one round each: shows that it works")
    a = p.parse_args()
    if a.quick:
        a.rounds = 1
    if os.geteuid() != 0:
        print("fleet_bench: needs root (the lab's network namespaces); run it as root or with sudo", file=sys.stderr)
        sys.exit(2)
    # The lab's packages (vde2, nftables, iputils-ping): nothing happens when
    # they are there.
    if subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "--lab"], stdout=subprocess.DEVNULL).returncode:
        fail("scripts/install-deps.sh --lab failed")
    for tool, package in (("taskset", "util-linux"), ("xargs", "findutils"), ("openssl", "openssl"),
                          ("ip", "iproute2"), ("ping", "iputils-ping")):
        if shutil.which(tool) is None:
            print(f"fleet_bench: {tool} is missing: apt-get install -y {package}", file=sys.stderr)
            sys.exit(2)
    b = Bench(a)
    for binary, option in ((b.kivo, "--fanout"), (b.device, "--devices")):
        if not os.access(binary, os.X_OK):
            fail(f"no {binary}: build the tree first (cmake --build build/release)")
        usage = run([binary, "--help"]).out
        if option not in usage:
            fail(f"{binary} has no {option}: this benchmark needs the fleet options")
    try:
        if a.only in (None, "lab"):
            b.lab_part()
        if a.only in (None, "loopback"):
            b.loopback_part()
        b.print_table()
    finally:
        b.close()


if __name__ == "__main__":
    main()
