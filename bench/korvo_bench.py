"""korvo's benchmark: what the broker adds between a client and its controller.

Runs in fresh network, mount, UTS and PID namespaces of its own (as the
end-to-end tests do), so port 23, the settings folder and all traffic stay
inside them. Measures in one run, side by side:

  1. command round trips: direct TCP, socat TCP-to-TCP and TLS-to-TCP, korvo
     over TLS and over UDP;
  2. contention: 1, 10 and 100 cooked clients sharing one controller;
  3. fan-out: a controller streaming records and messages to 1, 10 and 100
     subscribers, checked for loss and reordering;
  4. scale: 1,000 idle TLS clients and 1,000 UDP clients, resident memory and
     time to accept;
  5. start-up: time to listening with an existing identity and with a new one;
  6. reconnect storm: N TLS clients reconnecting at once, full handshakes per
     second, beside socat's TLS-to-TCP proxy (both pinned to one CPU);
  7. instructions (only when asked for with --only): instructions per round
     trip under callgrind, from the difference between a long and a short run,
     for korvo over TLS and UDP and for socat's forked child.

--baseline OTHER/korvo runs a second broker (an earlier build) beside the first
in the scale, storm and instructions parts, so that before and after come from
one run.

Usage: python3 korvo_bench.py --korvo BUILD/korvo --tool BUILD/bench/bench_tool
                              [--quick] [--json FILE]
--quick uses small counts only to prove that everything still runs.
Nothing here asserts anything about time.
"""

import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import korvo_harness as harness                       # noqa: E402
from controller_peers import wait_listed               # noqa: E402

_MARKER = "KORVO_BENCH_IN_NAMESPACE"
PARTS = ("rtt", "contention", "fanout", "scale", "startup", "storm")
EXTRA_PARTS = ("instructions",)   # slow (valgrind): only when named

FULL = dict(rtt_count=10000, rtt_rounds=5, rtt_warmup=200,
            contention=(1, 10, 100), contention_commands=10000,
            fanout=(1, 10, 100), fanout_frames=20000, paced_rate=155000, paced_seconds=3,
            scale_tls=1000, scale_udp=1000, startups=5,
            storm_clients=8, storm_count=3000, storm_rounds=3,
            instructions_short=100, instructions_long=2100)
QUICK = dict(rtt_count=200, rtt_rounds=2, rtt_warmup=20,
             contention=(1, 4), contention_commands=200,
             fanout=(1, 4), fanout_frames=300, paced_rate=155000, paced_seconds=0.3,
             scale_tls=20, scale_udp=20, startups=1,
             storm_clients=4, storm_count=40, storm_rounds=1,
             instructions_short=10, instructions_long=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--korvo", required=True, help="the korvo binary")
    parser.add_argument("--tool", required=True, help="bench_tool, the benchmark's peers")
    parser.add_argument("--quick", action="store_true", help="small counts: only proves it runs")
    parser.add_argument("--json", help="also write the results to this file")
    parser.add_argument("--no-realtime", action="store_true",
                        help="time the round trips at normal priority too (default: real-time priority)")
    parser.add_argument("--baseline", help="an earlier korvo binary, measured beside --korvo in scale, storm"
                                               " and instructions")
    parser.add_argument("--only", default=",".join(PARTS),
                        help="comma-separated parts to run (default: all of %s; also: %s)"
                             % (",".join(PARTS), ",".join(EXTRA_PARTS)))
    options = parser.parse_args()
    unknown = set(options.only.split(",")) - set(PARTS + EXTRA_PARTS)
    if unknown:
        parser.error("unknown parts: %s" % ",".join(sorted(unknown)))
    if os.environ.get(_MARKER) != "1":
        enter_namespaces(options)
    harness._set_up_namespaces()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(128 + signal.SIGTERM))
    raise_descriptor_limit(8192)

    os.environ["KORVO_BINARY"] = options.korvo
    brokers = [("korvo", options.korvo)]
    if options.baseline:
        brokers.insert(0, ("korvo baseline", options.baseline))
    bench = Bench(options.tool, QUICK if options.quick else FULL, options.only.split(","),
                  realtime=not options.no_realtime, brokers=brokers)
    load_before = os.getloadavg()[0]
    results = bench.run_all()
    # A shared machine: how busy it was says how far to trust the times.
    results["machine"]["load_average"] = [round(load_before, 1), round(os.getloadavg()[0], 1)]
    print(render(results, options.quick))
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=2)


def enter_namespaces(options):
    for path in (options.korvo, options.tool) + ((options.baseline,) if options.baseline else ()):
        if not os.access(path, os.X_OK):
            sys.exit("not an executable: %s" % path)
    env = dict(os.environ)
    env[_MARKER] = "1"
    argv = [sys.executable, os.path.abspath(__file__), "--korvo", os.path.abspath(options.korvo),
            "--tool", os.path.abspath(options.tool)]
    if options.quick:
        argv.append("--quick")
    if options.json:
        argv += ["--json", os.path.abspath(options.json)]
    if options.baseline:
        argv += ["--baseline", os.path.abspath(options.baseline)]
    argv += ["--only", options.only]
    if options.no_realtime:
        argv.append("--no-realtime")
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--uts", "--pid", "--mount-proc",
                           "--propagation", "private", "--fork", "--kill-child"] + argv, env)


def raise_descriptor_limit(wanted):
    """The broker inherits this: 1,000 clients need more than the usual 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
    elif soft == resource.RLIM_INFINITY or soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


class Bench:

    def __init__(self, tool, counts, parts, realtime=True, brokers=()):
        self.tool = tool
        self.brokers = list(brokers) or [("korvo", os.environ["KORVO_BINARY"])]
        self.counts = counts
        self.parts = parts
        # The round trips run at real-time priority, so that the shared machine's
        # other work does not decide them; everything else at normal priority.
        self.realtime = realtime and realtime_allowed()
        self.processes = []

    # --- helpers ----------------------------------------------------------

    def tool_json(self, *args, timeout=600, prefix=()):
        result = subprocess.run(list(prefix) + [self.tool] + [str(a) for a in args], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError("bench_tool %s failed (exit status %s): %s" % (
                " ".join(map(str, args)), result.returncode, result.stderr.decode(errors="replace")))
        return json.loads(result.stdout.decode().strip().splitlines()[-1])

    def spawn(self, command, **kwargs):
        process = subprocess.Popen(command, **kwargs)
        self.processes.append(process)
        return process

    def start_controller(self, address="127.0.0.1"):
        process = self.spawn([self.tool, "controller", "--address", address], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        return process, json.loads(process.stdout.readline())["port"]

    def start_socat(self, listen, target_port, prefix=None):
        prefix = self.priority() if prefix is None else prefix
        self.spawn(prefix + ["socat", listen, "TCP:127.0.0.1:%d,nodelay" % target_port],
                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = int(listen.split(":")[1].split(",")[0])
        harness.wait_until(lambda: harness.port_open(port=port), 10, interval=0.01,
                           message="socat not listening on %d" % port)
        return port

    def start_broker(self, identity=True, binary=None, prefix=()):
        """binary: another korvo than --korvo; prefix: a command that runs it (valgrind)."""
        wrapper = None
        if binary or prefix:
            # The harness starts KORVO_BINARY: a script in its place runs this one.
            wrapper = os.path.join(harness.scratch_dir(), "korvo")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
                    "'%s'" % a for a in list(prefix) + [binary or os.environ["KORVO_BINARY"]]))
            os.chmod(wrapper, 0o755)
        saved = os.environ["KORVO_BINARY"]
        if wrapper:
            os.environ["KORVO_BINARY"] = wrapper
        try:
            broker = harness.Broker(identity=identity)
            broker.seed()
            broker.start()
            broker.wait_listening(timeout=60 if prefix else 15)
        finally:
            os.environ["KORVO_BINARY"] = saved
        return broker

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.processes = []

    # --- the parts --------------------------------------------------------

    def run_all(self):
        results = {"machine": machine()}
        if {"rtt", "contention", "fanout"} & set(self.parts):
            controller, controller_port = self.start_controller()
            broker = self.start_broker()
            try:
                keeper = self.open_controller(controller_port)
                if "rtt" in self.parts:
                    results["rtt"] = self.round_trips(controller_port, [broker.proc.pid, controller.pid])
                    results["rtt_realtime"] = self.realtime
                if "contention" in self.parts:
                    results["contention"] = self.contention()
                if "fanout" in self.parts:
                    results["fanout"] = self.fanout()
                keeper.close()
            finally:
                broker.stop()
                self.stop_all()
        if "scale" in self.parts:
            results["scale"] = self.scale()
        if "startup" in self.parts:
            results["startup"] = self.startup()
        if "storm" in self.parts:
            results["storm"] = self.storm()
        if "instructions" in self.parts:
            results["instructions"] = self.instructions()
        return results

    def open_resource(self, port, address):
        with harness.TlsClient() as opener:
            reply = opener.request(b"open %s -p tcp --port %d\r" % (address.encode(), port))
            if reply != b"~":
                raise RuntimeError("open answered %r" % reply)
            wait_listed(opener, "dst(%s:%d)" % (address, port))

    def open_controller(self, port):
        """Opens the controller as a resource and keeps a client linked to it."""
        self.open_resource(port, "127.0.0.1")
        keeper = harness.TlsClient()
        reply = keeper.request(b"link -a 127.0.0.1 -p tcp\r")
        if not reply.endswith(b"~"):
            raise RuntimeError("link answered %r" % reply)
        return keeper

    def priority(self):
        return ["chrt", "-f", "50"] if self.realtime else []

    def set_priority(self, pids, realtime):
        for pid in pids:
            command = ["chrt", "-a", "-f", "-p", "50", str(pid)] if realtime else ["chrt", "-a", "-o", "-p", "0", str(pid)]
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=10)

    def round_trips(self, controller_port, peers):
        if self.realtime:
            self.set_priority(peers, True)
        try:
            return self._round_trips(controller_port)
        finally:
            if self.realtime:
                self.set_priority(peers, False)

    def _round_trips(self, controller_port):
        c = self.counts
        cert, key = socat_identity()
        socat_tcp = self.start_socat("TCP-LISTEN:4001,bind=127.0.0.1,reuseaddr,fork,nodelay", controller_port)
        socat_tls = self.start_socat("OPENSSL-LISTEN:4002,bind=127.0.0.1,reuseaddr,fork,nodelay,"
                                     "cert=%s,key=%s,verify=0" % (cert, key), controller_port)
        paths = [
            ("direct TCP", ["--kind", "tcp", "--port", controller_port]),
            ("socat TCP-to-TCP", ["--kind", "tcp", "--port", socat_tcp]),
            ("socat TLS-to-TCP", ["--kind", "tls", "--port", socat_tls]),
            ("korvo TLS", ["--kind", "tls", "--port", 23, "--link"]),
            ("korvo UDP", ["--kind", "udp", "--port", 23, "--link"]),
        ]
        # Interleaved rounds, so that a slow spell of the shared machine falls on every path alike.
        samples = {name: [] for name, _ in paths}
        per_round = -(-c["rtt_count"] // c["rtt_rounds"])
        dump = os.path.join(harness.scratch_dir(), "samples")
        for _ in range(c["rtt_rounds"]):
            for name, args in paths:
                self.tool_json("rtt", "--count", per_round, "--warmup", c["rtt_warmup"], "--dump", dump, *args,
                               prefix=self.priority())
                with open(dump) as f:
                    samples[name] += [float(line) for line in f]
        rows = []
        for name, _ in paths:
            values = sorted(samples[name])
            rows.append({"path": name, "count": len(values), "p50": percentile(values, 0.50),
                         "p99": percentile(values, 0.99), "mean": statistics.fmean(values), "max": values[-1]})
        return rows

    def contention(self):
        rows = []
        for clients in self.counts["contention"]:
            per_client = max(20, self.counts["contention_commands"] // clients)
            rows.append(self.tool_json("contention", "--clients", clients, "--count", per_client))
        return rows

    def fanout(self):
        c = self.counts
        rows = []
        _, port = self.start_controller("127.0.0.9")
        direct = self.tool_json("stream-direct", "--port", port, "--frames", c["fanout_frames"],
                                "--address", "127.0.0.9")
        rows.append({"mode": "controller straight to one reader, no broker", "subscribers": 1,
                     "bytes_each": direct["bytes"], "rate_min": direct["rate"], "rate_median": direct["rate"],
                     "intact": direct["intact"], "closed": 0})
        paced_frames = int(c["paced_rate"] * c["paced_seconds"] / 155)
        for mode, frames, rate in (("as fast as it goes", c["fanout_frames"], 0),
                                   ("paced, 1,000 frames/s", paced_frames, c["paced_rate"])):
            for subscribers in c["fanout"]:
                # A controller and resource of its own: nothing of an earlier stream can
                # reach this run's subscribers. The resource goes when they leave.
                address = "127.0.0.%d" % (10 + len(rows))   # a fresh address: open reuses by address
                _, port = self.start_controller(address)
                self.open_resource(port, address)
                row = self.tool_json("fanout", "--subscribers", subscribers, "--frames", frames,
                                     "--rate", rate, "--address", address)
                row["mode"] = mode
                rows.append(row)
        return rows

    def scale(self):
        return [dict(self.scale_one(binary), broker=name) for name, binary in self.brokers]

    def scale_one(self, binary):
        c = self.counts
        broker = self.start_broker(binary=binary)
        try:
            # OpenSSL's one-time set-up and the first heap growth are not per client.
            for _ in range(5):
                with harness.TlsClient() as warm:
                    warm.request(b"\r")
            time.sleep(0.3)
            base = harness.resident_kib(broker.proc.pid)
            tool = self.spawn([self.tool, "scale", "--tls", str(c["scale_tls"]), "--udp", str(c["scale_udp"])],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            tls = json.loads(tool.stdout.readline())
            # Idle: quiet for longer than a TLS connection waits before it gives its record
            # buffers back (1 s), and than the server waits to give freed memory back (1 s more).
            time.sleep(2.5)
            after_tls = harness.resident_kib(broker.proc.pid)
            tool.stdin.write(b"next\n")
            tool.stdin.flush()
            udp = json.loads(tool.stdout.readline())
            time.sleep(0.3)
            after_udp = harness.resident_kib(broker.proc.pid)
            tool.stdin.write(b"next\n")
            tool.stdin.flush()
            tool.wait(60)
        finally:
            broker.stop()
            self.stop_all()
        return {
            "tls": c["scale_tls"], "udp": c["scale_udp"], "udp_answered": udp["udp_answered"],
            "rss_base_kib": base, "rss_tls_kib": after_tls, "rss_udp_kib": after_udp,
            "tls_kib_each": (after_tls - base) / c["scale_tls"],
            "udp_kib_each": (after_udp - after_tls) / c["scale_udp"],
            "tls_seconds": tls["tls_seconds"], "udp_seconds": udp["udp_seconds"],
        }

    def startup(self):
        results = {}
        for label, identity in (("existing identity", True), ("new identity", False)):
            times = []
            for _ in range(self.counts["startups"]):
                broker = harness.Broker(identity=identity)
                broker.seed()
                start = time.monotonic()
                broker.start()
                try:
                    while not harness.port_open(timeout=0.5):
                        if not broker.running() or time.monotonic() - start > 60:
                            raise RuntimeError("broker did not start: %r" % broker.stderr_text())
                        time.sleep(0.001)
                    times.append((time.monotonic() - start) * 1000)
                finally:
                    broker.stop()
            results[label] = times
        return results

    def storm(self):
        """Every client reconnecting at once: full handshakes per second, the
        serving side (the broker, or socat with the processes it forks) pinned
        to one CPU so that both count the work of one processor."""
        c = self.counts
        cpu = str(storm_cpu())
        pin = ["taskset", "-c", cpu]
        others = ",".join(str(n) for n in sorted(os.sched_getaffinity(0)) if str(n) != cpu) or cpu
        _, controller_port = self.start_controller()
        names = [name for name, _ in self.brokers] + ["socat TLS-to-TCP"]
        totals = {name: {"completed": 0, "failed": 0, "resumed": 0, "seconds": 0.0, "cpu_seconds": 0.0}
                  for name in names}
        try:
            cert, key = socat_identity()
            socat = self.start_socat("OPENSSL-LISTEN:4003,bind=127.0.0.1,reuseaddr,fork,nodelay,"
                                     "cert=%s,key=%s,verify=0" % (cert, key), controller_port, prefix=pin)
            socat_pid = self.processes[-1].pid   # taskset execs socat: the same process

            def measure(name, pid, args):
                cpu_before = cpu_seconds(pid)
                row = self.tool_json("storm", "--clients", c["storm_clients"], "--count", c["storm_count"],
                                     *args, prefix=["taskset", "-c", others])
                time.sleep(0.3)   # socat reaps the last of its forks
                totals[name]["cpu_seconds"] += cpu_seconds(pid) - cpu_before
                for field in ("completed", "failed", "resumed", "seconds"):
                    totals[name][field] += row[field]

            # Interleaved rounds, so that a busy spell of the machine falls on every path alike.
            for _ in range(c["storm_rounds"]):
                for name, binary in self.brokers:
                    broker = self.start_broker(binary=binary)
                    try:
                        subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(broker.proc.pid)], check=True,
                                       stdout=subprocess.DEVNULL, timeout=10)
                        # The broker keeps its TLS context only for a pair unchanged for a second.
                        time.sleep(1.2)
                        measure(name, broker.proc.pid, ["--port", 23, "--line", "\r", "--reply", "~"])
                    finally:
                        broker.stop()
                measure("socat TLS-to-TCP", socat_pid, ["--port", socat, "--line", "\r", "--reply", "\r\n:"])
            sign = self.tool_json("sign", "--key", key, "--seconds", 1, prefix=pin)
        finally:
            self.stop_all()
        rows = []
        for name in names:
            t = totals[name]
            rows.append(dict(t, path=name, per_second=t["completed"] / t["seconds"],
                             per_cpu_second=t["completed"] / t["cpu_seconds"] if t["cpu_seconds"] else 0.0))
        return {"clients": c["storm_clients"], "cpu": cpu, "rows": rows, "signatures_per_second": sign["per_second"]}

    def instructions(self):
        """Instructions per round trip (callgrind), from the difference between
        a long and a short run through the same process, so that connecting,
        linking and leaving cancel out. korvo's counters are zeroed and dumped
        around each run; socat forks a child per connection, whose total is
        written when it ends."""
        c = self.counts
        short, long_ = c["instructions_short"], c["instructions_long"]
        folder = harness.scratch_dir()
        vgdb = "--vgdb-prefix=" + os.path.join(folder, "vgdb")
        _, controller_port = self.start_controller()
        rows = []
        try:
            for name, binary in self.brokers:
                dumps = os.path.join(folder, name.replace(" ", "-"))
                os.mkdir(dumps)
                broker = self.start_broker(binary=binary, prefix=[
                    "valgrind", "--tool=callgrind", vgdb, "--callgrind-out-file=%s/out" % dumps])
                try:
                    keeper = self.open_controller(controller_port)
                    for kind in ("tls", "udp"):
                        totals = []
                        for count in (short, long_):
                            subprocess.run(["callgrind_control", vgdb, "-z", str(broker.proc.pid)], check=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           timeout=120)
                            self.tool_json("rtt", "--count", count, "--warmup", 0, "--kind", kind, "--port", 23,
                                           "--link", timeout=1200)
                            time.sleep(0.5)   # the client's leaving falls inside the run it belongs to
                            before = set(os.listdir(dumps))
                            subprocess.run(["callgrind_control", vgdb, "--dump", str(broker.proc.pid)], check=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           timeout=120)
                            harness.wait_until(lambda: set(os.listdir(dumps)) - before, 60, interval=0.1,
                                               message="no callgrind dump")
                            time.sleep(0.2)
                            added = sorted(set(os.listdir(dumps)) - before)
                            totals.append(callgrind_total(os.path.join(dumps, added[-1])))
                        rows.append({"path": "%s %s" % (name, kind.upper()), "short": short, "long": long_,
                                     "per_round_trip": (totals[1] - totals[0]) / (long_ - short)})
                    keeper.close()
                finally:
                    broker.stop(timeout=60)
            for listen, kind, label in (("OPENSSL-LISTEN:4004,bind=127.0.0.1,reuseaddr,fork,nodelay,"
                                         "cert={cert},key={key},verify=0", "tls", "socat TLS-to-TCP"),
                                        ("TCP-LISTEN:4005,bind=127.0.0.1,reuseaddr,fork,nodelay", "tcp",
                                         "socat TCP-to-TCP")):
                dumps = os.path.join(folder, label.replace(" ", "-"))
                os.mkdir(dumps)
                cert, key = os.path.join(dumps, "cert.pem"), os.path.join(dumps, "key.pem")
                for path, data in zip((cert, key), harness.make_identity()):
                    with open(path, "wb") as f:
                        f.write(data)
                listen = listen.format(cert=cert, key=key)
                socat = self.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/out.%%p" % dumps,
                                    "socat", listen, "TCP:127.0.0.1:%d,nodelay" % controller_port],
                                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                port = int(listen.split(":")[1].split(",")[0])
                harness.wait_until(lambda: harness.port_open(port=port), 60, interval=0.1,
                                   message="socat not listening on %d" % port)
                totals = []
                for count in (short, long_):
                    before = set(os.listdir(dumps))
                    self.tool_json("rtt", "--count", count, "--warmup", 0, "--kind", kind, "--port", port,
                                   timeout=1200)
                    # The child writes its counts when it ends.
                    harness.wait_until(lambda: set(os.listdir(dumps)) - before, 60, interval=0.1,
                                       message="no callgrind output from socat's child")
                    time.sleep(0.2)
                    added = sorted(set(os.listdir(dumps)) - before)
                    totals.append(callgrind_total(os.path.join(dumps, added[-1])))
                socat.kill()
                socat.wait()
                rows.append({"path": label, "short": short, "long": long_,
                             "per_round_trip": (totals[1] - totals[0]) / (long_ - short)})
        finally:
            self.stop_all()
        return rows


def callgrind_total(path):
    """The instructions counted in one callgrind output file."""
    with open(path) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in %s" % path)


def cpu_seconds(pid):
    """CPU time of a process and of the children it has reaped (socat's forks)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def storm_cpu():
    """A CPU that this process may use, the last one: the clients have the others."""
    return sorted(os.sched_getaffinity(0))[-1]


def realtime_allowed():
    try:
        return subprocess.run(["chrt", "-f", "50", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except OSError:
        return False


def percentile(values, q):
    """values sorted; the sample below which a fraction q of them lie."""
    return values[min(len(values) - 1, int(q * len(values)))]


def socat_identity():
    """A certificate and key in files of their own, for socat's TLS listener."""
    folder = harness.scratch_dir()
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    pem = harness.make_identity()
    for path, data in ((cert, pem[0]), (key, pem[1])):
        with open(path, "wb") as f:
            f.write(data)
    return cert, key


def machine():
    with open("/proc/cpuinfo") as f:
        models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
    with open("/proc/meminfo") as f:
        total = int(f.readline().split()[1])
    return {"cpus": os.cpu_count(), "cpu": models[0] if models else "?",
            "memory_gib": round(total / 1024 / 1024, 1), "kernel": os.uname().release,
            "arch": os.uname().machine}


# --- the table ------------------------------------------------------------

def render(r, quick):
    out = []
    m = r["machine"]
    out.append("korvo benchmark%s: %d x %s, %.1f GiB, %s, kernel %s, load average %.1f at the start, %.1f at the end"
               % (" (quick form: counts too small to mean anything)" if quick else "",
                  m["cpus"], m["cpu"], m["memory_gib"], m["arch"], m["kernel"], m["load_average"][0],
                  m["load_average"][1]))
    out.append("")
    if "rtt" in r:
        render_rtt(r, out)
    if "contention" in r:
        render_contention(r, out)
    if "fanout" in r:
        render_fanout(r, out)
    if "scale" in r:
        render_scale(r, out)
    if "startup" in r:
        render_startup(r, out)
    if "storm" in r:
        render_storm(r, out)
    if "instructions" in r:
        render_instructions(r, out)
    return "\n".join(out)


def render_rtt(r, out):
    rows = {row["path"]: row for row in r["rtt"]}
    direct = rows["direct TCP"]
    out.append("1. Command round trip (cooked \"MG 1\" -> \" 1.0000\\r\\n:\"), %d round trips each in interleaved"
               " rounds, microseconds" % direct["count"])
    out.append("   ratio to socat: TLS paths against socat TLS-to-TCP, the others against socat TCP-to-TCP;")
    out.append("   every process of this part at %s" % ("real-time priority (SCHED_FIFO 50)" if r.get("rtt_realtime")
                                                    else "normal priority"))
    out.append("| path | p50 us | p99 us | p50/direct | p99/direct | p50/socat | p99/socat |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for row in r["rtt"]:
        socat = rows["socat TLS-to-TCP" if "TLS" in row["path"] else "socat TCP-to-TCP"]
        out.append("| %s | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f |" % (
            row["path"], row["p50"], row["p99"], row["p50"] / direct["p50"], row["p99"] / direct["p99"],
            row["p50"] / socat["p50"], row["p99"] / socat["p99"]))
    out.append("")


def render_contention(r, out):
    out.append("2. Contention: clients in cooked mode sharing one controller, each with one command outstanding")
    out.append("   queue time = clients x mean service time (1 / throughput): a wait behind one command of every other client;")
    out.append("   served while waiting: commands answered between a command's send and its answer (fair: at most clients - 1)")
    out.append("| clients | commands | commands/s | vs 1 client | p50 us | p99 us | longest wait us | queue time us |"
               " longest / queue time | served while waiting, p50 / p99 / most |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    single = r["contention"][0]["per_second"]
    for row in r["contention"]:
        bound = row["clients"] * 1e6 / row["per_second"]
        out.append("| %d | %d | %.0f | %.2f | %.1f | %.1f | %.1f | %.1f | %.2f | %d / %d / %d |" % (
            row["clients"], row["commands"], row["per_second"], row["per_second"] / single, row["p50"],
            row["p99"], row["max_wait"], bound, row["max_wait"] / bound, row["served_while_waiting_p50"],
            row["served_while_waiting_p99"], row["served_while_waiting_max"]))
    out.append("")


def render_fanout(r, out):
    out.append("3. Fan-out: one controller streams frames (a 145-byte data record + a 10-byte message) to subscribers")
    out.append("| mode | subscribers | bytes each | per subscriber B/s (min) | (median) | vs 1 subscriber | all bytes in order | closed |")
    out.append("|---|---:|---:|---:|---:|---:|---|---:|")
    firsts = {}
    for row in r["fanout"]:
        firsts.setdefault(row["mode"], row["rate_min"])
        out.append("| %s | %d | %d | %s | %s | %.2f | %s | %d |" % (
            row["mode"], row["subscribers"], row["bytes_each"], size(row["rate_min"]), size(row["rate_median"]),
            row["rate_min"] / firsts[row["mode"]] if firsts[row["mode"]] else 0,
            "yes" if row["intact"] == row["subscribers"] else "NO (%d of %d)" % (row["intact"], row["subscribers"]),
            row["closed"]))
    out.append("")


def render_scale(r, out):
    out.append("4. Scale: idle clients held at once (broker resident memory, VmRSS)")
    out.append("| broker | clients | time to accept | RSS before | RSS after | per client |")
    out.append("|---|---|---:|---:|---:|---:|")
    for s in r["scale"]:
        out.append("| %s | %d TLS | %.2f s | %d KiB | %d KiB | %.1f KiB |" % (
            s["broker"], s["tls"], s["tls_seconds"], s["rss_base_kib"], s["rss_tls_kib"], s["tls_kib_each"]))
        out.append("| %s | %d UDP (%d answered) | %.2f s | %d KiB | %d KiB | %.1f KiB |" % (
            s["broker"], s["udp"], s["udp_answered"], s["udp_seconds"], s["rss_tls_kib"], s["rss_udp_kib"],
            s["udp_kib_each"]))
    out.append("")


def render_startup(r, out):
    out.append("5. Start-up: from exec to port 23 accepting, milliseconds")
    out.append("| identity | runs | median | min | max |")
    out.append("|---|---:|---:|---:|---:|")
    for label, times in r["startup"].items():
        out.append("| %s | %d | %.0f | %.0f | %.0f |" % (label, len(times), statistics.median(times), min(times),
                                                      max(times)))


def render_storm(r, out):
    s = r["storm"]
    out.append("")
    out.append("6. Reconnect storm: %d TLS clients reconnecting at once, each connection a full handshake, one line and"
               " its answer" % s["clients"])
    out.append("   the serving side pinned to CPU %s; one core makes %.0f RSA-2048 signatures/s with the same key"
               % (s["cpu"], s["signatures_per_second"]))
    out.append("   CPU seconds: the serving process's own, with those of the processes it forked and reaped")
    out.append("| path | handshakes | failed | resumed | seconds | handshakes/s | vs socat | CPU seconds |"
               " handshakes per CPU second | vs socat |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    socat = [row for row in s["rows"] if row["path"].startswith("socat")][0]
    for row in s["rows"]:
        out.append("| %s | %d | %d | %d | %.2f | %.0f | %.2f | %.2f | %.0f | %.2f |" % (
            row["path"], row["completed"], row["failed"], row["resumed"], row["seconds"], row["per_second"],
            row["per_second"] / socat["per_second"], row["cpu_seconds"], row["per_cpu_second"],
            row["per_cpu_second"] / socat["per_cpu_second"] if socat["per_cpu_second"] else 0.0))


def render_instructions(r, out):
    rows = {row["path"]: row for row in r["instructions"]}
    out.append("")
    out.append("7. Instructions per round trip (callgrind; the difference between runs of %d and %d round trips)"
               % (r["instructions"][0]["long"], r["instructions"][0]["short"]))
    out.append("   ratio to socat: TLS against socat TLS-to-TCP, UDP against socat TCP-to-TCP (its forked child)")
    out.append("| path | instructions | vs socat |")
    out.append("|---|---:|---:|")
    for row in r["instructions"]:
        socat = rows.get("socat TLS-to-TCP" if "TLS" in row["path"] else "socat TCP-to-TCP")
        out.append("| %s | %.0f | %s |" % (row["path"], row["per_round_trip"],
                                          "%.2f" % (row["per_round_trip"] / socat["per_round_trip"])
                                          if socat and socat["per_round_trip"] else "-"))


def size(rate):
    for unit, scale in (("MB", 1e6), ("kB", 1e3)):
        if rate >= scale:
            return "%.2f %s" % (rate / scale, unit)
    return "%.0f B" % rate


if __name__ == "__main__":
    main()
