"""Ordinary work while allocations fail at random in the broker (a preloaded
shim, switched on after the start): afterwards it serves TLS and UDP, its
settings and identity are as they were, and no client got another's replies.

FAILALLOC_SEED chooses which allocations fail (ctest runs one test for each
of a fixed list of seeds); without it a seed is drawn. Failures name the seed:
FAILALLOC_SEED=N python3 test_allocation_failures.py tries it again."""

import os
import random
import re
import signal
import socket
import ssl
import threading
import time

from controller_peers import ESC, TcpController
from korvo_harness import (SETTINGS, BrokerTestCase, client_context, make_identity, read_settings_file,
                           run_tests, scratch_dir, wait_until)

PROBABILITY = "0.005"
FAILING_SECONDS = 6
SEED = os.environ.get("FAILALLOC_SEED") or str(random.randrange(1, 1 << 32))
SETTINGS_XML = ('<?xml version="1.0" encoding="utf-8"?>\n'
                '<server><publish>false</publish><name>lab broker</name></server>'
                '<dhcp><timeout>5000</timeout>'
                '<assign><mac>02:6b:3d:58:01:02</mac><ip>10.0.0.9</ip></assign></dhcp>')
TAG = re.compile(rb"t(\d+)n\d+")


def shim_path():
    path = os.environ.get("KORVO_FAILALLOC") or os.path.join(
        os.path.dirname(os.environ["KORVO_BINARY"]), "tests", "libfailalloc.so")
    if not os.path.exists(path):
        raise AssertionError("no allocation-failure shim at %s (build the failalloc target)" % path)
    return path


class Conversation:
    """One client's exchanges, any of which may fail while allocations do: a
    failure ends the connection, and the worker starts a new one."""

    def __init__(self, udp):
        self.udp = udp
        self.sock = None
        self.received = b""
        self.answered = 0

    def connect(self):
        self.close()
        if self.udp:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", 0))
            self.sock.connect(("127.0.0.1", 23))
            self.sock.settimeout(2)
        else:
            raw = socket.create_connection(("127.0.0.1", 23), timeout=5)
            try:
                self.sock = client_context().wrap_socket(raw)
            except BaseException:
                raw.close()
                raise
            self.sock.settimeout(2)

    def send(self, data):
        self.sock.sendall(data) if not self.udp else self.sock.send(data)

    def exchange(self, data, endings):
        """Sends data, reads until the received text ends with one of endings."""
        self.send(data)
        got = b""
        deadline = time.monotonic() + 5
        while not got.endswith(endings):
            if time.monotonic() > deadline:
                raise TimeoutError("no reply to %r" % data)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            got += chunk
            self.received += chunk
        self.answered += 1
        return got

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


def shell_worker(conversation, stop):
    while not stop.is_set():
        try:
            conversation.connect()
            while not stop.is_set():
                conversation.exchange(b"admin -v\r", (b"~", b"\\"))
                conversation.exchange(b"noip -l 5000\r", (b"~", b"\\"))
        except (OSError, ssl.SSLError, TimeoutError, ConnectionError):
            time.sleep(0.05)
    conversation.close()


def controller_worker(number, port, conversation, stop):
    sequence = 0
    while not stop.is_set():
        try:
            conversation.connect()
            conversation.exchange(b"open 127.0.0.1 -p tcp --port %d\r" % port, (b"~", b"\\"))
            if not conversation.exchange(b"link -a 127.0.0.1 -p tcp -m 2\r", (b"~", b"\\")).endswith(b"~"):
                continue
            while not stop.is_set():
                sequence += 1
                conversation.exchange(b"MG t%dn%d\r" % (number, sequence), (b":",))
        except (OSError, ssl.SSLError, TimeoutError, ConnectionError):
            time.sleep(0.05)
    conversation.close()


class AllocationFailures(BrokerTestCase):

    def test_ordinary_work_while_allocations_fail(self):
        with open(os.environ["KORVO_BINARY"], "rb") as binary:
            if b"libasan" in binary.read():
                self.skipTest("the address sanitizer's allocator cannot be replaced by a preloaded one")
        with self.subTest(seed=SEED):
            self.ordinary_work_while_allocations_fail()

    def ordinary_work_while_allocations_fail(self):
        report = os.path.join(scratch_dir(), "failures")
        env = dict(os.environ, LD_PRELOAD=shim_path(), FAILALLOC_PROBABILITY=PROBABILITY,
                   FAILALLOC_REPORT=report, FAILALLOC_SEED=SEED)
        broker = self.start_broker(xml=SETTINGS_XML, env=env)
        controller = TcpController()
        self.addCleanup(controller.close)

        # The settings as a save without failures writes them.
        probe = Conversation(udp=False)
        probe.connect()
        self.assertEqual(probe.exchange(b"noip -l 5000\r", (b"~", b"\\")), b"~")
        probe.close()
        xml = read_settings_file("korvo.xml")
        self.assertIn(b"<name>lab broker</name>", xml)
        self.assertIn(b"<ip>10.0.0.9</ip>", xml)
        identity = make_identity()

        stop = threading.Event()
        shells = [Conversation(udp=udp) for udp in (False, False, True)]
        talkers = {number: Conversation(udp=udp) for number, udp in ((1, False), (2, False), (3, True))}
        workers = [threading.Thread(target=shell_worker, args=(c, stop)) for c in shells]
        workers += [threading.Thread(target=controller_worker, args=(n, controller.port, c, stop))
                    for n, c in talkers.items()]
        os.kill(broker.proc.pid, signal.SIGUSR1)
        for worker in workers:
            worker.start()
        try:
            time.sleep(FAILING_SECONDS)
        finally:
            stop.set()
            for worker in workers:
                worker.join(30)
            os.kill(broker.proc.pid, signal.SIGUSR2)
        self.assertFalse(any(worker.is_alive() for worker in workers))
        self.assertTrue(broker.running(), "the broker ended with status %s; said: %r"
                        % (broker.returncode, broker.stderr_text()[-2000:]))

        def reported():
            # The shim may be writing it still.
            if os.path.exists(report):
                with open(report) as f:
                    text = f.read()
                return text.endswith("\n") and text
        failures = int(wait_until(reported, 5, message="the shim reported nothing"))
        self.assertGreater(failures, 0, "no allocation failed")

        # Nobody got another's replies; each kind of work got through now and then.
        for conversation in shells:
            self.assertEqual(TAG.findall(conversation.received), [])
        for number, conversation in talkers.items():
            self.assertEqual({int(n) for n in TAG.findall(conversation.received)} - {number}, set())
        self.assertGreater(sum(c.answered for c in shells), 0)
        self.assertGreater(sum(c.answered for c in talkers.values()), 0)

        # Serving again, over TLS and UDP, the acceptor included.
        for udp in (False, True):
            after = Conversation(udp=udp)

            def answered():
                try:
                    after.connect()
                    return after.exchange(b"admin -v\r", (b"~", b"\\")).endswith(b"~")
                except (OSError, ssl.SSLError, TimeoutError, ConnectionError):
                    return False
            wait_until(answered, 20, interval=0.2, message="not served over %s after the failures; said: %r"
                       % ("UDP" if udp else "TLS", broker.stderr_text()[-2000:]))
            self.assertEqual(after.exchange(b"noip -l 5000\r", (b"~", b"\\")), b"~")
            after.close()

        self.assertEqual(read_settings_file("korvo.xml"), xml)
        self.assertEqual((read_settings_file("cert.pem"), read_settings_file("key.pem")), identity)
        self.assertEqual(sorted(os.listdir(SETTINGS)), ["cert.pem", "key.pem", "korvo.xml"])
        for line in broker.stderr_text().splitlines():
            self.assertTrue(line.startswith("korvo: "), line)


if __name__ == "__main__":
    run_tests()
