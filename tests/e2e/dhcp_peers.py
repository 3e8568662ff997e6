"""Peers for DHCP tests: a second network namespace joined to the test's own by a
veth pair, and the clients and servers that run in it.

The test's namespace (where the broker runs) gets the broker end "b0"; the new
namespace gets the controller end "c0". Nothing here leaves these two namespaces.
"""

import contextlib
import ctypes
import os
import socket
import struct
import subprocess

from korvo_harness import DONE, HarnessTimeout, datagram_receiver, never, receive_until, scratch_dir, wait_until

BROKER_LINK = "b0"
CONTROLLER_LINK = "c0"
SERVER_PORT = 67
CLIENT_PORT = 68
MAGIC_COOKIE = bytes([99, 130, 83, 99])

DISCOVER, OFFER, REQUEST, ACK = 1, 2, 3, 5

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _run(*command, timeout=30):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, timeout=timeout,
                   capture_output=True)


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.replace("-", ":").split(":"))


def bootp_request(mac, message_type=None, xid=0x11223344, size=300, op=1):
    """A request as controllers send it: option 53 first when it is a DHCP one."""
    packet = bytearray(size)
    packet[0] = op
    packet[1] = 1
    packet[2] = 6
    packet[4:8] = struct.pack("!I", xid)
    packet[10] = 0x80
    packet[28:34] = mac_bytes(mac) if isinstance(mac, str) else mac
    packet[236:240] = MAGIC_COOKIE
    options = b"" if message_type is None else bytes([53, 1, message_type])
    options += b"\xff"
    packet[240:240 + len(options)] = options
    return bytes(packet)


class Reply:
    """A BOOTP/DHCP datagram read at the offsets the broker writes."""

    def __init__(self, data, source):
        self.data = data
        self.source = source[0]
        self.op = data[0]
        self.xid = struct.unpack("!I", data[4:8])[0]
        self.yiaddr = socket.inet_ntoa(data[16:20])
        self.mac = ":".join("%02X" % b for b in data[28:34])
        self.message_type = data[242] if len(data) > 242 and data[240] == 53 else None

    def __repr__(self):
        return "Reply(from %s, op %d, mac %s, type %s, yiaddr %s)" % (
            self.source, self.op, self.mac, self.message_type, self.yiaddr)


class ControllerNetwork:
    """A namespace of its own for the controllers, joined by a veth pair.

    The broker end b0 holds broker_address/24 in the test's namespace; c0 has
    the given MAC address and no IPv4 address until one is added."""

    def __init__(self, mac="02:6b:3d:58:01:02", broker_address="192.168.77.1"):
        self.mac = mac
        self.broker_address = broker_address
        self.folder = scratch_dir()
        self._processes = []
        self._controller_addresses = []
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL)
        own = os.readlink("/proc/self/ns/net")
        try:
            wait_until(lambda: self._namespace() not in (None, own), 5,
                       message="controller namespace not made")
            self.run("ip", "link", "set", "lo", "up")
            self._make_link()
        except BaseException:
            self.close()
            raise

    def _make_link(self):
        _run("ip", "link", "add", CONTROLLER_LINK, "netns", str(self.holder.pid),
             "address", self.mac, "type", "veth", "peer", "name", BROKER_LINK)
        _run("ip", "addr", "add", self.broker_address + "/24", "dev", BROKER_LINK)
        _run("ip", "link", "set", BROKER_LINK, "up")
        self.run("ip", "link", "set", CONTROLLER_LINK, "up")
        for address in self._controller_addresses:
            self.run("ip", "addr", "add", address + "/24", "dev", CONTROLLER_LINK)

    def recreate(self):
        """Remove the veth pair and make it again with the same names, MAC and
        addresses, as a re-plugged adapter: only the interface index changes.
        Sockets bound to the old c0 go with it."""
        _run("ip", "link", "del", BROKER_LINK)
        self._make_link()

    def broker_link_index(self):
        out = subprocess.run(["ip", "-o", "link", "show", BROKER_LINK], capture_output=True, text=True,
                             check=True, timeout=10).stdout
        return int(out.split(":", 1)[0])

    def _namespace(self):
        try:
            return os.readlink("/proc/%d/ns/net" % self.holder.pid)
        except OSError:
            return None

    def command(self, *command):
        """The command line that runs a command in the controller namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n"] + list(command)

    def run(self, *command, timeout=30):
        _run(*self.command(*command), timeout=timeout)

    def add_address(self, address):
        self.run("ip", "addr", "add", address + "/24", "dev", CONTROLLER_LINK)
        self._controller_addresses.append(address)

    def addresses(self):
        out = subprocess.run(self.command("ip", "-4", "-o", "addr", "show", "dev", CONTROLLER_LINK),
                             capture_output=True, text=True, check=True, timeout=10).stdout
        return [line.split()[3] for line in out.splitlines()]

    @contextlib.contextmanager
    def entered(self):
        """Run the block in the controller namespace (sockets made there stay there)."""
        target = os.open("/proc/%d/ns/net" % self.holder.pid, os.O_RDONLY)
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the controller namespace")
            try:
                yield
            finally:
                if _libc.setns(home, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back home")
        finally:
            os.close(target)
            os.close(home)

    def spawn(self, *command, **kwargs):
        process = subprocess.Popen(self.command(*command), stdin=subprocess.DEVNULL, **kwargs)
        self._processes.append(process)
        return process

    def close(self):
        for process in self._processes:
            if process.poll() is None:
                process.kill()
            process.wait(10)
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(10)
        # Deleting one end deletes both; the namespace may have taken it already.
        subprocess.run(["ip", "link", "del", BROKER_LINK], capture_output=True, timeout=10)

    # --- clients and servers --------------------------------------------------

    def udhcpc(self, timeout=15):
        """busybox udhcpc once on c0; returns the environment of its "bound" call
        (ip, subnet, serverid, lease, ...), or None when it got no lease."""
        script = self._script("udhcpc", """
            case "$1" in
              deconfig) ip -4 addr flush dev "$interface" ;;
              bound|renew) ip addr add "$ip/$subnet" dev "$interface" ;;
            esac
            env > "$DIR/udhcpc.$1"
        """)
        result = subprocess.run(
            self.command("busybox", "udhcpc", "-f", "-q", "-n", "-i", CONTROLLER_LINK,
                         "-t", "5", "-T", "1", "-s", script),
            capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        self.udhcpc_output = result.stdout + result.stderr
        return self._read_env("udhcpc.bound")

    def dhclient(self, timeout=20):
        """ISC dhclient on c0 with a script that only records; returns the
        environment of the call that bound a lease, or None."""
        script = self._script("dhclient", """
            env > "$DIR/dhclient.$reason"
        """)
        conf = os.path.join(self.folder, "dhclient.conf")
        with open(conf, "w") as f:
            f.write("timeout %d;\nretry 1;\ninitial-interval 1;\n" % max(timeout - 5, 5))
        with open(os.path.join(self.folder, "dhclient.log"), "wb") as log:
            process = self.spawn("dhclient", "-1", "-d", "-v", "-sf", script, "-cf", conf,
                                 "-lf", os.path.join(self.folder, "dhclient.leases"),
                                 "-pf", os.path.join(self.folder, "dhclient.pid"), CONTROLLER_LINK,
                                 stdout=subprocess.DEVNULL, stderr=log)

        def bound():
            for reason in ("BOUND", "BOOT", "REBOOT", "RENEW"):
                env = self._read_env("dhclient." + reason)
                if env is not None:
                    return env
            if process.poll() is not None:
                return {}
            return None
        try:
            env = wait_until(bound, timeout, interval=0.1, message="dhclient got no lease")
        finally:
            if process.poll() is None:
                process.kill()
            process.wait(10)
        return env or None

    def dhclient_log(self):
        with open(os.path.join(self.folder, "dhclient.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def dnsmasq(self, first, last):
        """A foreign DHCP server on c0 (which needs an address in the range's net)."""
        process = self.spawn("dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                             "--interface=" + CONTROLLER_LINK, "--bind-interfaces",
                             "--dhcp-range=%s,%s,1h" % (first, last),
                             "--dhcp-leasefile=" + os.path.join(self.folder, "dnsmasq.leases"),
                             "--no-ping", "--pid-file=",
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def serving():
            if process.poll() is not None:
                raise AssertionError("dnsmasq ended with %s" % process.returncode)
            out = subprocess.run(self.command("ss", "-Hlun", "sport", "=", ":67"),
                                 capture_output=True, text=True, timeout=10).stdout
            return out.strip() != ""
        wait_until(serving, 10, interval=0.05, message="dnsmasq not serving")
        return process

    def socket(self, port):
        """A UDP socket of the controller namespace bound to 0.0.0.0:port on c0,
        allowed to broadcast."""
        with self.entered():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, CONTROLLER_LINK.encode())
        sock.bind(("0.0.0.0", port))
        return sock

    def _script(self, name, body):
        path = os.path.join(self.folder, name + ".sh")
        lines = [line.strip() for line in body.strip().splitlines()]
        with open(path, "w") as f:
            f.write("#!/bin/sh\nDIR=%s\n%s\nexit 0\n" % (self.folder, "\n".join(lines)))
        os.chmod(path, 0o755)
        return path

    def _read_env(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return None
        env = {}
        with open(path) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    env[key] = value
        return env


class ControllerClient:
    """A scripted controller on c0: sends exact requests to the broadcast address
    and collects what comes back to port 68."""

    def __init__(self, network):
        self.sock = network.socket(CLIENT_PORT)

    def send(self, data):
        self.sock.sendto(data, ("255.255.255.255", SERVER_PORT))

    def replies(self, duration, source=None):
        """Every datagram that arrives within duration seconds (from source, when given)."""
        received, _ = receive_until(datagram_receiver(self.sock, 2048), never, duration, [])
        return [Reply(data, sender) for data, sender in received if source is None or sender[0] == source]

    def first_reply(self, timeout, source, mac):
        """The first datagram from source for that MAC, or a failure after timeout."""
        def matching(received):
            replies = (Reply(data, sender) for data, sender in received)
            return [reply for reply in replies if reply.source == source and reply.mac == mac.upper()]
        received, outcome = receive_until(datagram_receiver(self.sock, 2048), matching, timeout, [])
        if outcome != DONE:
            raise HarnessTimeout("no reply for %s from %s within %.1f s" % (mac, source, timeout))
        return matching(received)[0]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
