"""Soak: the broker under load, faults and bad input, for a bounded time.

Hundreds of TLS and UDP clients come and go: well-behaved ones that check
every reply they get, and hostile ones that send noise, hostile lines,
oversized datagrams and never-ending lines, hold devices, subscribe, never
finish their TLS handshake, and hang up with resets. The controllers behind
them answer, stall, send garbage, drop their connection or stream. Afterwards
the broker must still answer, must be back to the descriptors it had, must not
have grown, and must shut down cleanly with nothing on its standard error (the
CI runs this file against the sanitizer build too, where that means no leak
and no sanitizer report).

KORVO_SOAK_SECONDS sets the length of each of the two load rounds (default 20).
"""

import asyncio
import os
import random
import socket
import ssl
import time

import soak_peers as peers
from korvo_harness import BrokerTestCase, CLIENT_PORT, client_context, resident_kib, run_tests, sanitized

ROUND_SECONDS = float(os.environ.get("KORVO_SOAK_SECONDS", "20"))
WORKERS = 40

ECHO, UDP_ECHO = "127.0.1.1", "127.0.1.2"
GARBAGE, STALL, DROP, STREAM, UDP_GARBAGE = "127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.4", "127.0.2.5"

# A freed block stays in AddressSanitizer's quarantine (256 MB by default) and
# counts as resident: keep it small, so that memory readings mean something.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                    "quarantine_size_mb=4"]))


def seed_of(address):
    return int(address.replace(".", ""))


class Controllers:
    """The simulated controllers of a test and the lines that open them."""

    def __init__(self):
        self.tcp = {}
        self.udp = {}

    async def start(self, tcp, udp):
        for address, behaviour in tcp.items():
            self.tcp[address] = await peers.TcpController(address, behaviour, seed=seed_of(address)).start()
        for address, behaviour in udp.items():
            self.udp[address] = await peers.UdpController(address, behaviour, seed=seed_of(address)).start()
        return self

    def open_lines(self):
        lines = [b"open %s -p tcp --port %d\r" % (a.encode(), c.port) for a, c in self.tcp.items()]
        lines += [b"open %s --port %d\r" % (a.encode(), c.port) for a, c in self.udp.items()]
        return lines

    async def close(self):
        for controller in list(self.tcp.values()) + list(self.udp.values()):
            await controller.close()


async def open_resources(shell, controllers, timeout=20):
    """Opens every controller's resource and links one client to each (but the one
    whose controller drops it) until close_resources: a resource goes when its
    last client unlinks, and clients come and go all the time. Returns those clients."""
    wanted = [(a, b"tcp") for a in controllers.tcp if a != DROP] + [(a, b"udp") for a in controllers.udp]
    keepers = {}
    deadline = time.monotonic() + timeout
    while len(keepers) < len(wanted):
        if time.monotonic() > deadline:
            raise AssertionError("could not keep every resource open: %r" % await shell.request(b"open\r"))
        for line in controllers.open_lines():
            reply = await shell.request(line)
            assert reply == b"~", "open answered %r" % reply
        await asyncio.sleep(0.1)
        for address, kind in wanted:
            if address in keepers:
                continue
            keeper = await peers.Shell.connect()
            reply = await keeper.request(b"link -a %s -p %s\r" % (address.encode(), kind))
            if reply.endswith(b"\r\n~") and reply != b"0\r\n~":
                keepers[address] = keeper
            else:
                keeper.close()
    return list(keepers.values())


async def close_resources(shell, keepers, timeout=15):
    """Checks that every keeper is still served, lets them go and closes every resource."""
    for keeper in keepers:
        assert await keeper.request(b"admin -v\r") == peers.VERSION_REPLY
        keeper.close()
    assert await shell.request(b"close -a\r") == b"~"
    deadline = time.monotonic() + timeout
    while await shell.request(b"open\r") != b"~":
        if time.monotonic() > deadline:
            raise AssertionError("resources still listed after close -a")
        await asyncio.sleep(0.1)


async def run_load(tally, controllers, seconds, workers, strict, seed):
    """workers clients at a time for seconds, each picking its next part at random."""
    ports = {address: controller.port for address, controller in controllers.tcp.items()}
    parts = [
        (25, lambda rng, n: peers.good_tls_client(rng, tally, "T%d" % n, ECHO, strict)),
        (15, lambda rng, n: peers.good_udp_client(rng, tally, "U%d" % n, UDP_ECHO, strict)),
        (18, lambda rng, n: peers.hostile_tls_client(rng, tally, [GARBAGE, STALL, STREAM, DROP, UDP_GARBAGE])),
        (8, lambda rng, n: peers.holding_tls_client(rng, tally, *rng.choice([(a, ports[a]) for a in (STALL, DROP)]))),
        (8, lambda rng, n: peers.subscriber_tls_client(rng, tally, rng.choice([GARBAGE, STREAM, UDP_GARBAGE]),
                                                       read=rng.random() < 0.8)),
        (12, lambda rng, n: peers.handshake_dodger(rng, tally)),
        (14, lambda rng, n: peers.hostile_udp_client(rng, tally, [UDP_GARBAGE])),
    ]
    weights = [w for w, _ in parts]
    deadline = time.monotonic() + seconds
    counter = iter(range(10 ** 9))

    async def worker(index):
        rng = random.Random(seed * 1000 + index)
        while time.monotonic() < deadline:
            _, part = rng.choices(parts, weights)[0]
            n = next(counter)
            try:
                await asyncio.wait_for(part(rng, n), 60)
            except asyncio.TimeoutError:
                if strict:
                    tally.failures.append("a client (%d) took more than 60 s" % n)
            except (ConnectionError, ssl.SSLError, OSError, peers.PeerClosed):
                tally.count("cut off")
                await asyncio.sleep(0.05)

    await asyncio.gather(*(worker(i) for i in range(workers)))


async def settle_descriptors(pid, most, timeout=20):
    """Waits until the broker holds at most `most` descriptors; returns the count."""
    deadline = time.monotonic() + timeout
    while True:
        count = peers.descriptor_count(pid)
        if count <= most or time.monotonic() > deadline:
            return count
        await asyncio.sleep(0.2)


def open_descriptors(pid):
    found = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            found[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return found


class Soak(BrokerTestCase):

    def wait_shutdown(self, broker, shell_line=b"admin --shutdown\r", timeout=30):
        """Asks the broker to shut down; it must exit with status 0 within timeout."""
        with socket.create_connection(("127.0.0.1", CLIENT_PORT), timeout=10) as raw:
            with client_context().wrap_socket(raw) as tls:
                tls.sendall(shell_line)
                self.assertEqual(broker.wait_exit(timeout), 0)
        self.assertEqual(broker.stderr_text(), "", "the broker reported on its standard error")

    def test_load_faults_and_bad_input(self):
        broker = self.start_broker(expect_exit=True)
        figures = asyncio.run(self.soak(broker.proc.pid))
        print("\nsoak figures: %s" % figures)
        self.wait_shutdown(broker)

    async def soak(self, pid):
        peers.quiet_loop_errors(asyncio.get_running_loop())
        controllers = await Controllers().start(
            {ECHO: "echo", GARBAGE: "garbage", STALL: "stall", DROP: "drop", STREAM: "stream"},
            {UDP_ECHO: "echo", UDP_GARBAGE: "garbage"})
        shell = await peers.Shell.connect()
        tally = peers.Tally()
        try:
            # Warm up every path once (the start-up DHCP probe ends meanwhile), then take the baseline.
            keepers = await open_resources(shell, controllers)
            await run_load(tally, controllers, 6, 12, True, seed=1)
            await close_resources(shell, keepers)
            await asyncio.sleep(1)
            base_fds = peers.descriptor_count(pid)
            base_files = open_descriptors(pid)
            base_rss = resident_kib(pid)
            self.assertFalse(tally.failures, "\n".join(tally.failures[:20]))

            rss = []
            for round_ in (1, 2):
                keepers = await open_resources(shell, controllers)
                stop = asyncio.Event()
                probe = asyncio.ensure_future(peers.prober(tally, stop))
                peak_fds = 0

                async def sample():
                    nonlocal peak_fds
                    while not stop.is_set():
                        peak_fds = max(peak_fds, peers.descriptor_count(pid))
                        await asyncio.sleep(0.5)
                sampler = asyncio.ensure_future(sample())
                await run_load(tally, controllers, ROUND_SECONDS, WORKERS, True, seed=round_ + 1)
                stop.set()
                await asyncio.gather(probe, sampler)

                self.assertEqual(await shell.request(b"admin -v\r"), peers.VERSION_REPLY)
                await close_resources(shell, keepers)
                fds = await settle_descriptors(pid, base_fds)
                self.assertLessEqual(fds, base_fds, "descriptors left open: %r" % sorted(
                    set(open_descriptors(pid).items()) - set(base_files.items())))
                await asyncio.sleep(0.5)
                rss.append(resident_kib(pid))

            hostile = await self.hostile_round(pid, shell, controllers, tally, base_fds, base_files)
            rss.append(resident_kib(pid))

            self.assertFalse(tally.failures, "%d failures, first ones:\n%s"
                             % (len(tally.failures), "\n".join(tally.failures[:20])))
            # A flood's handshakes are given back to the system at its end; the sanitizer's allocator keeps them.
            if not sanitized(pid):
                self.assertLess(rss[2] - rss[1], 8 * 1024, "the hostile round kept memory: %r" % rss)
            # Memory: no growth from one round to the next, and a bounded rise over the first.
            self.assertLess(rss[1] - rss[0], 8 * 1024, "resident memory grew from round to round: %r" % rss)
            self.assertLess(rss[0] - base_rss, 48 * 1024, "resident memory rose: %d -> %r" % (base_rss, rss))
            self.assertGreater(tally.total("tls"), 200)
            self.assertGreater(tally.total("udp"), 200)
            latencies = sorted(tally.probe_latencies)
            self.assertTrue(latencies, "the prober never got an answer")
            return {
                "rounds": "2 x %.0f s" % ROUND_SECONDS,
                "sessions": dict(sorted(tally.sessions.items())),
                "descriptors": "%d at rest, %d at peak, %d after" % (base_fds, peak_fds, fds),
                "resident KiB": "%d at rest, %d after round 1, %d after round 2, %d after the hostile round"
                                % (base_rss, rss[0], rss[1], rss[2]),
                "hostile round": hostile,
                "version answer": "median %.1f ms, max %.1f ms over %d asks" % (
                    1000 * latencies[len(latencies) // 2], 1000 * latencies[-1], len(latencies)),
                "controller commands": {a: c.commands for a, c in controllers.tcp.items()},
            }
        finally:
            shell.close()
            await controllers.close()

    async def hostile_round(self, pid, shell, controllers, tally, base_fds, base_files):
        """The well-behaved load and the prober once more, while datagrams come
        from port 23, pings and opens flood, handshakes stay half-open and the
        UDP client table is full; afterwards the broker lets go of all of it."""
        keepers = await open_resources(shell, controllers)
        stop = asyncio.Event()
        rng = random.Random(99)
        peak_fds = 0

        async def pings():
            while not stop.is_set():
                await peers.ping_flood(rng, tally)

        async def sample():
            nonlocal peak_fds
            while not stop.is_set():
                peak_fds = max(peak_fds, peers.descriptor_count(pid))
                await asyncio.sleep(0.5)

        floods = [asyncio.ensure_future(flood) for flood in (
            peers.prober(tally, stop), sample(), peers.forged_port_23(rng, tally, stop),
            peers.half_open_flood(tally, stop), pings(), pings(), pings(),
            peers.crowd_udp_table(0), peers.open_flood(tally))]
        await run_load(tally, controllers, ROUND_SECONDS, WORKERS, True, seed=4)
        stop.set()
        await asyncio.gather(*floods)

        self.assertEqual(await shell.request(b"admin -v\r"), peers.VERSION_REPLY)
        # The crowd sets a short time-out and leaves; the broker gives its memory back.
        await peers.crowd_udp_table(100)
        await close_resources(shell, keepers)
        fds = await settle_descriptors(pid, base_fds)
        self.assertLessEqual(fds, base_fds, "descriptors left open: %r" % sorted(
            set(open_descriptors(pid).items()) - set(base_files.items())))
        await asyncio.sleep(0.5)
        return "%d descriptors at peak; %s" % (peak_fds, {k: v for k, v in sorted(tally.sessions.items())
                                                          if not k.startswith(("tls good", "udp good"))})

    def test_a_subscriber_that_stops_reading_is_closed_alone(self):
        broker = self.start_broker()
        figures = asyncio.run(self.slow_subscriber())
        print("\nslow subscriber: %s" % figures)
        self.assertEqual(broker.stderr_text(), "", "the broker reported on its standard error")

    async def slow_subscriber(self):
        loop = asyncio.get_running_loop()
        peers.quiet_loop_errors(loop)
        controllers = Controllers()
        controllers.tcp[STREAM] = await peers.TcpController(STREAM, "stream", stream_rate=1 << 20).start()
        controllers.tcp[ECHO] = await peers.TcpController(ECHO, "echo").start()
        shell = await peers.Shell.connect()
        keepers = await open_resources(shell, controllers)
        subscribe = b"link -a %s -p tcp\r" % STREAM.encode() + peers.ESC + b"M"
        try:
            # The slow one reads nothing at all after its handshake, through a small window.
            slow = await loop.run_in_executor(None, blocking_subscriber, subscribe)
            fast_reader, fast_writer = await peers.tls_connect()
            fast_writer.write(subscribe)
            arrivals = []

            async def read_fast():
                while True:
                    chunk = await fast_reader.read(65536)
                    if not chunk:
                        return
                    arrivals.append((time.monotonic(), len(chunk)))
            fast = asyncio.ensure_future(read_fast())

            round_trips = []
            echo_reader, echo_writer = await peers.tls_connect()
            echo_writer.write(b"link -a %s -p tcp -m 2\r" % ECHO.encode())
            self.assertEqual(await peers.read_until(echo_reader, b"~", 10), b"~")
            began = time.monotonic()
            n = 0
            while time.monotonic() - began < 5:
                n += 1
                sent = time.monotonic()
                echo_writer.write(b"E%d\r" % n)
                reply = await peers.read_until(echo_reader, b":", 10)
                self.assertEqual(reply, peers.echo_reply(b"E%d" % n))
                round_trips.append(time.monotonic() - sent)
                await asyncio.sleep(0.05)

            # Closed by the broker: draining it ends in its close, after at most what was queued.
            # Wait for the close first: until then, reading would only relieve the broker, and how
            # long the kernel's send buffer postpones it depends on how busy the machine is.
            await wait_broker_closed(slow.getsockname()[1], 60)
            total, closed = await loop.run_in_executor(None, drain, slow, 10, 8 << 20)
            self.assertTrue(closed, "the subscriber that stopped reading is still served (%d bytes)" % total)

            self.assertFalse(fast.done(), "the reading subscriber was closed too")
            fast.cancel()
            gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
            received = sum(n for _, n in arrivals)
            self.assertGreater(received, 2 << 20)
            for keeper in keepers:
                self.assertEqual(await keeper.request(b"admin -v\r"), peers.VERSION_REPLY)
            peers.hang_up(fast_writer)
            peers.hang_up(echo_writer)
            return {"slow subscriber drained": "%d bytes before its close" % total,
                    "fast subscriber": "%d bytes, longest gap %.0f ms" % (received, 1000 * max(gaps)),
                    "commands meanwhile": "%d, longest round trip %.0f ms" % (len(round_trips),
                                                                           1000 * max(round_trips))}
        finally:
            shell.close()
            for keeper in keepers:
                keeper.close()
            await controllers.close()

    def test_restart_and_shutdown_under_load(self):
        broker = self.start_broker(expect_exit=True)
        asyncio.run(self.restart_and_shutdown(broker))
        self.assertEqual(broker.stderr_text(), "", "the broker reported on its standard error")

    async def restart_and_shutdown(self, broker):
        peers.quiet_loop_errors(asyncio.get_running_loop())
        controllers = await Controllers().start(
            {ECHO: "echo", GARBAGE: "garbage", STALL: "stall", DROP: "drop", STREAM: "stream"},
            {UDP_ECHO: "echo", UDP_GARBAGE: "garbage"})
        tally = peers.Tally()
        shell = await peers.Shell.connect()
        keepers = await open_resources(shell, controllers)
        load = asyncio.ensure_future(run_load(tally, controllers, 14, WORKERS, False, seed=7))
        try:
            await asyncio.sleep(3)
            restarted = time.monotonic()
            shell.send(b"admin --restart\r")
            # Every client of the run that ends is let go, the one that asked included.
            await peers.read_to_end(shell.reader, 15, 1 << 20)
            for keeper in keepers:
                await peers.read_to_end(keeper.reader, 15, 1 << 20)

            deadline = time.monotonic() + 20
            while True:
                try:
                    shell = await peers.Shell.connect()
                    if await shell.request(b"admin -v\r") == peers.VERSION_REPLY:
                        break
                except (OSError, asyncio.TimeoutError, ssl.SSLError, peers.PeerClosed):
                    pass
                self.assertLess(time.monotonic(), deadline, "the broker did not come back after its restart")
                await asyncio.sleep(0.2)
            back = time.monotonic() - restarted
            keepers = await open_resources(shell, controllers)
            await asyncio.sleep(3)

            shell.send(b"admin --shutdown\r")
            deadline = time.monotonic() + 30
            while broker.returncode is None:
                self.assertLess(time.monotonic(), deadline, "the broker did not end after its shutdown")
                await asyncio.sleep(0.1)
            self.assertEqual(broker.returncode, 0)
            await asyncio.wait_for(load, 60)
            print("\nrestart under load: back in %.1f s; sessions %s" % (back, dict(sorted(tally.sessions.items()))))
        finally:
            load.cancel()
            shell.close()
            for keeper in keepers:
                keeper.close()
            await controllers.close()


def blocking_subscriber(subscribe):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", CLIENT_PORT))
    tls = client_context().wrap_socket(raw)
    tls.sendall(subscribe)
    return tls


def broker_side_state(client_port):
    """The TCP state of the broker's end of the connection from client_port (None: gone)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":%04X" % CLIENT_PORT) and fields[2].endswith(":%04X" % client_port):
                return fields[3]
    return None


async def wait_broker_closed(client_port, timeout):
    """Waits until the broker has closed its end of the connection from client_port."""
    established = "01"
    deadline = time.monotonic() + timeout
    while broker_side_state(client_port) == established and time.monotonic() < deadline:
        await asyncio.sleep(0.1)


def drain(tls, timeout, limit):
    """Reads until the broker closes the connection: (bytes read, closed)."""
    total = 0
    deadline = time.monotonic() + timeout
    try:
        while total <= limit:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return total, False
            tls.settimeout(remaining)
            chunk = tls.recv(65536)
            if not chunk:
                return total, True
            total += len(chunk)
        return total, False
    except socket.timeout:
        return total, False
    except (ConnectionError, ssl.SSLError):
        return total, True
    finally:
        tls.close()


if __name__ == "__main__":
    run_tests()
