"""Peers for the hardware search: a private /dev, and controllers that answer the
multicast probe from a second network namespace.

PrivateDev() mounts an empty tmpfs over /dev in the test's own mount namespace
(the machine's /dev is never written, and its /dev/ttyS0, the console, is not
even visible), with the few nodes a test process needs and a fresh devpts
instance. Tests then add the nodes the search should or should not find.

ProbeAnswerer(network, ...) joins 239.255.19.56 on the controller end of a
dhcp_peers.ControllerNetwork and answers each probe by unicast to its sender.
ProbeFlooder(network, ...) answers it with a flood, from one or many addresses.
"""

import os
import socket
import stat
import struct
import subprocess
import threading
import time

from dhcp_peers import CONTROLLER_LINK
from korvo_harness import serve_until_stopped, wait_until
from serial_peers import PtyLine

GROUP = "239.255.19.56"
PROBE_PORT = 50000
PROBE = bytes([0x12, 0x16, 0x0D]) + b"IHS=>-1" + bytes([0x0D])

# (name, major, minor) of the character devices a process expects in /dev.
_BASIC_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8), ("urandom", 1, 9),
                ("tty", 5, 0)]


def _run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


class PrivateDev:
    """A tmpfs /dev of the test's own; close() unmounts it again."""

    def __init__(self):
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev")
        self.mounted = True
        self.lines = []
        try:
            for name, major, minor in _BASIC_NODES:
                self.char_node(name, major, minor)
            for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                                 ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                                 ("ptmx", "pts/ptmx")):
                os.symlink(target, os.path.join("/dev", name))
            os.mkdir("/dev/pts")
            _run("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620", "devpts", "/dev/pts")
        except BaseException:
            self.close()
            raise

    @staticmethod
    def char_node(name, major, minor):
        os.mknod(os.path.join("/dev", name), 0o666 | stat.S_IFCHR, os.makedev(major, minor))

    def mask(self, name):
        """A node that opens but is no serial line: /dev/null under another name."""
        self.char_node(name, 1, 3)

    @staticmethod
    def fifo(name):
        """A node that opens for reading and writing at once."""
        os.mkfifo(os.path.join("/dev", name), 0o666)

    def pty_link(self, name):
        """A pseudo-terminal reached as /dev/<name>; the test holds its controller end."""
        line = PtyLine("/dev", name)
        self.lines.append(line)
        return line

    def close(self):
        for line in self.lines:
            line.close()
        self.lines = []
        if self.mounted:
            subprocess.run(["umount", "-l", "/dev/pts"], capture_output=True, timeout=30)
            subprocess.run(["umount", "-l", "/dev"], capture_output=True, timeout=30)
            self.mounted = False


class ProbeAnswerer:
    """A controller on c0 of a ControllerNetwork listening to the probe group.

    Each probe is recorded as (payload, sender) and answered with every datagram
    of `answers`, in order, sent to the probe's source."""

    def __init__(self, network, address, answers):
        self.answers = list(answers)
        self.lock = threading.Lock()
        self.probes = []
        with network.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, CONTROLLER_LINK.encode())
        self.sock.bind(("0.0.0.0", PROBE_PORT))
        membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(address))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.stopping = False
        self.thread = threading.Thread(target=serve_until_stopped, daemon=True,
                                       args=(lambda: self.stopping, lambda: [self.sock], self._answer))
        self.thread.start()

    def _answer(self, sock):
        try:
            data, sender = sock.recvfrom(2048)
        except OSError:
            return
        for answer in self.answers:
            sock.sendto(answer, sender)
        with self.lock:
            self.probes.append((data, sender))

    def probe_list(self):
        with self.lock:
            return list(self.probes)

    def wait_probes(self, count, timeout=5.0):
        """Wait until count probes have been answered; returns them all."""
        wait_until(lambda: len(self.probe_list()) >= count, timeout, interval=0.005,
                   message="controller answered %d of %d probes" % (len(self.probe_list()), count))
        return self.probe_list()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class ProbeFlooder:
    """Hosts on c0 of a ControllerNetwork that answer the probe with a flood.

    On each probe, after `delay` seconds, every address of `senders` sends
    answers of `size` bytes to the probe's source, taking turns: `each` of
    them per address, or as many as it can for `duration` seconds when `each`
    is None. With `pace`, it pauses 5 ms after each `pace` answers, so that
    the receiver's queue never overflows and every answer is counted. The
    addresses must be on c0 already; the first listens."""

    def __init__(self, network, senders, size=512, each=None, duration=1.0, delay=0.05, pace=None):
        self.size, self.each, self.duration, self.delay, self.pace = size, each, duration, delay, pace
        self.lock = threading.Lock()
        self.probes = 0
        self.sent = 0
        with network.entered():
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in senders]
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, CONTROLLER_LINK.encode())
        self.listener.bind(("0.0.0.0", PROBE_PORT))
        membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(senders[0]))
        self.listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        # After the listener: no sender may take the probe port as its own.
        for sender, address in zip(self.sockets, senders):
            sender.bind((address, 0))
        self.stopping = False
        self.thread = threading.Thread(target=serve_until_stopped, daemon=True,
                                       args=(lambda: self.stopping, lambda: [self.listener], self._answer))
        self.thread.start()

    def _answer(self, sock):
        try:
            _, prober = sock.recvfrom(2048)
        except OSError:
            return
        time.sleep(self.delay)
        self._flood(prober)
        with self.lock:
            self.probes += 1

    def _flood(self, prober):
        answer = b"F" * self.size
        sent = 0
        end = time.monotonic() + self.duration
        rounds = 0
        while not self.stopping:
            if self.each is not None and rounds == self.each:
                break
            if self.each is None and time.monotonic() >= end:
                break
            for sender in self.sockets:
                try:
                    sender.sendto(answer, prober)
                    sent += 1
                except OSError:
                    pass   # a full queue: the flood goes on
                if self.pace and sent % self.pace == 0:
                    time.sleep(0.005)
            rounds += 1
        with self.lock:
            self.sent += sent

    def counts(self):
        """(probes answered, answers sent)."""
        with self.lock:
            return self.probes, self.sent

    def wait_done(self, probes=1, timeout=10.0):
        wait_until(lambda: self.counts()[0] >= probes, timeout, interval=0.01,
                   message="the flood did not end")
        return self.counts()[1]

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()
        for sender in self.sockets:
            sender.close()
