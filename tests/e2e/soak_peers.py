"""Peers for the soak test, all on one asyncio loop: simulated controllers
that answer, stall, send garbage, drop their connection or stream unsolicited
bytes; well-behaved TLS and UDP clients that check every reply they get;
hostile clients; and readings of the broker's descriptors and memory.

Every controller listens on an address of its own in 127.0.0.0/8 (the whole
range is local on lo), since the broker finds a resource again by its address.
Every wait is bounded, and every hostile client ends by itself.
"""

import asyncio
import os
import random
import socket
import ssl
import struct
import time

from korvo_harness import CLIENT_PORT, client_context

BROKER = "127.0.0.1"
ESC = b"\x1b"
VERSION_REPLY = b"2.1.19\r\n~"


# --- the broker process ---------------------------------------------------

def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def quiet_loop_errors(loop):
    """Peers that the broker cuts off make asyncio's TLS transport complain; that is expected here."""
    loop.set_exception_handler(lambda _loop, _context: None)


# --- reading with deadlines -------------------------------------------------

class PeerClosed(Exception):
    """The other side closed the connection."""


async def read_until(reader, ending, timeout, limit=1 << 20):
    """Read until the bytes end with ending; returns them all."""
    received = b""
    deadline = time.monotonic() + timeout
    while not received.endswith(ending):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or len(received) > limit:
            raise asyncio.TimeoutError("no %r within %.1f s (got %r)" % (ending, timeout, received[-200:]))
        chunk = await asyncio.wait_for(reader.read(65536), remaining)
        if not chunk:
            raise PeerClosed("closed after %r" % received[-200:])
        received += chunk
    return received


async def read_count(reader, count, timeout):
    received = b""
    deadline = time.monotonic() + timeout
    while len(received) < count:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise asyncio.TimeoutError("got %d of %d bytes within %.1f s: %r"
                                       % (len(received), count, timeout, received[-200:]))
        chunk = await asyncio.wait_for(reader.read(count - len(received)), remaining)
        if not chunk:
            raise PeerClosed("closed after %d of %d bytes: %r" % (len(received), count, received[-200:]))
        received += chunk
    return received


async def read_to_end(reader, timeout, limit):
    """Drain until the peer closes; returns the byte count. Fails after timeout or limit bytes."""
    total = 0
    deadline = time.monotonic() + timeout
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or total > limit:
            raise asyncio.TimeoutError("still open after %.1f s and %d bytes" % (timeout, total))
        try:
            chunk = await asyncio.wait_for(reader.read(1 << 16), remaining)
        except (ConnectionError, ssl.SSLError):
            return total
        if not chunk:
            return total
        total += len(chunk)


async def tls_connect(timeout=10.0, receive_buffer=None):
    """A TLS connection to the broker: (reader, writer)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (BROKER, CLIENT_PORT)), timeout)
        return await asyncio.wait_for(
            asyncio.open_connection(sock=sock, ssl=client_context(), server_hostname=""), timeout)
    except BaseException:
        sock.close()
        raise


def hang_up(writer, abrupt=False):
    """Close a client connection at once; abrupt sends a reset."""
    transport = writer.transport
    if abrupt:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
    transport.abort()


# --- simulated controllers --------------------------------------------------

def echo_reply(command):
    return b" " + command + b" ok\r\n:"


def garbage(rng, size=None):
    """Controller output a client should never have to fear: records that never end,
    the marker, unsolicited bytes, zero bytes, reply ends at odd places."""
    pieces = []
    for _ in range(rng.randint(1, 6)):
        kind = rng.randrange(7)
        if kind == 0:
            pieces.append(bytes(rng.randrange(256) for _ in range(rng.randint(1, size or 300))))
        elif kind == 1:     # a data record, sometimes with a length that never completes
            length = rng.choice([0, 1, 2, 3, 4, 20, 0x100, 0xFFFF, rng.randrange(65536)])
            pieces.append(bytes([0x80 | rng.randrange(8), 0]) + struct.pack("<H", length)
                          + bytes(rng.randrange(256) for _ in range(rng.randint(0, 40))))
        elif kind == 2:
            pieces.append(b"\x50\x11\x01" + bytes(rng.randrange(256) for _ in range(rng.randint(0, 8))) + b"\x00zz")
        elif kind == 3:
            pieces.append(bytes(0xC1 + rng.randrange(26) for _ in range(rng.randint(1, 200))))
        elif kind == 4:
            pieces.append(rng.choice([b":", b"?", b">", b"\r\n:", b"\r\n>", b"\n?", b"\x1a:", b"\r:"]))
        elif kind == 5:
            pieces.append(b"\x00" * rng.randint(1, 5))
        else:
            pieces.append(b"\x01" + bytes(rng.randrange(256) for _ in range(rng.randint(1, 16))) + b"\r")
    return b"".join(pieces)


class TcpController:
    """A controller on address over TCP. behaviour: "echo" answers every command,
    "stall" answers none, "garbage" answers garbage and sends some unasked,
    "drop" resets the connection after a few commands, "stream" answers like
    echo and streams unsolicited letters (0xC1..0xDA, 'A'..'Z' to subscribers)."""

    def __init__(self, address, behaviour, seed=1, stream_rate=512 * 1024):
        self.address = address
        self.behaviour = behaviour
        self.rng = random.Random(seed)
        self.stream_rate = stream_rate
        self.port = None
        self.server = None
        self.connections = 0
        self.commands = 0
        self.tasks = set()

    async def start(self):
        self.server = await asyncio.start_server(self._serve, self.address, 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def close(self):
        self.server.close()
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    def _spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def _serve(self, reader, writer):
        self.connections += 1
        self.tasks.add(asyncio.current_task())
        side = None
        if self.behaviour == "stream":
            side = self._spawn(self._stream(writer))
        elif self.behaviour == "garbage":
            side = self._spawn(self._unasked(writer))
        answered = 0
        drop_after = self.rng.randint(1, 6)
        line = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                for byte in data:
                    if byte == 0x0A:
                        continue
                    if byte != 0x0D:
                        line += bytes([byte])
                        continue
                    command, line = line, b""
                    self.commands += 1
                    answered += 1
                    if self.behaviour in ("echo", "stream"):
                        writer.write(echo_reply(command))
                    elif self.behaviour == "garbage" and self.rng.random() < 0.8:
                        writer.write(garbage(self.rng))
                    elif self.behaviour == "drop":
                        if answered >= drop_after:
                            hang_up(writer, abrupt=self.rng.random() < 0.5)
                            return
                        writer.write(echo_reply(command))
                await asyncio.wait_for(writer.drain(), 30)
        except (ConnectionError, asyncio.TimeoutError, asyncio.CancelledError):
            pass
        finally:
            if side:
                side.cancel()
            writer.transport.abort()

    async def _stream(self, writer):
        block = bytes(0xC1 + i % 26 for i in range(8192))
        pause = len(block) / float(self.stream_rate)
        while True:
            writer.write(block)
            await asyncio.wait_for(writer.drain(), 30)
            await asyncio.sleep(pause)

    async def _unasked(self, writer):
        while True:
            await asyncio.sleep(self.rng.uniform(0.05, 0.5))
            writer.write(garbage(self.rng, 64))
            await asyncio.wait_for(writer.drain(), 30)


class UdpController(asyncio.DatagramProtocol):
    """A controller on address over UDP. "echo" answers each datagram; "garbage"
    answers with none to three datagrams of garbage, record or interrupt
    shape, sometimes oversized, sometimes from a second port."""

    def __init__(self, address, behaviour, seed=2):
        self.address = address
        self.behaviour = behaviour
        self.rng = random.Random(seed)
        self.transport = None
        self.other = None
        self.port = None
        self.datagrams = 0

    async def start(self):
        loop = asyncio.get_running_loop()
        self.transport, _ = await loop.create_datagram_endpoint(lambda: self, local_addr=(self.address, 0))
        self.port = self.transport.get_extra_info("sockname")[1]
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((self.address, 0))
        self.other.setblocking(False)
        return self

    async def close(self):
        self.transport.close()
        self.other.close()

    def datagram_received(self, data, source):
        self.datagrams += 1
        command = data[:-1] if data.endswith(b"\r") else data
        if self.behaviour == "echo":
            self.transport.sendto(echo_reply(command), source)
            return
        for _ in range(self.rng.randint(0, 3)):
            kind = self.rng.randrange(5)
            if kind == 0:
                size = self.rng.randint(19, 600)
                reply = bytes([0x80, 0]) + struct.pack("<H", size) + bytes(size - 4)
            elif kind == 1:
                reply = b"\x01" + bytes(self.rng.randrange(256) for _ in range(self.rng.randint(1, 16))) + b"\r"
            elif kind == 2:
                reply = bytes(self.rng.randrange(256) for _ in range(self.rng.randint(513, 4000)))
            else:
                reply = garbage(self.rng)
            try:
                if self.rng.random() < 0.2:
                    self.other.sendto(reply, source)
                else:
                    self.transport.sendto(reply, source)
            except OSError:
                pass


class DatagramClient(asyncio.DatagramProtocol):
    """A UDP client of the broker with a queue of what it receives."""

    def __init__(self):
        self.queue = asyncio.Queue()
        self.transport = None

    @classmethod
    async def open(cls, port=0):
        """port 0: an ephemeral port, which may have served an earlier client whose
        session the broker still keeps (a UDP client is its source address)."""
        client = cls()
        loop = asyncio.get_running_loop()
        await loop.create_datagram_endpoint(lambda: client, local_addr=("127.0.0.1", port),
                                            remote_addr=(BROKER, CLIENT_PORT))
        sock = client.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        return client

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, _source):
        self.queue.put_nowait(data)

    def error_received(self, _error):
        pass

    def send(self, data):
        self.transport.sendto(data)

    async def receive(self, timeout):
        return await asyncio.wait_for(self.queue.get(), timeout)

    def close(self):
        self.transport.close()


# --- clients ---------------------------------------------------------------

class Tally:
    """What the clients did and what went wrong for the well-behaved ones."""

    def __init__(self):
        self.sessions = {}
        self.failures = []
        self.probe_latencies = []

    def count(self, kind):
        self.sessions[kind] = self.sessions.get(kind, 0) + 1

    def total(self, prefix):
        return sum(n for kind, n in self.sessions.items() if kind.startswith(prefix))


def split_randomly(rng, data):
    """The bytes in one to five writes cut at random places."""
    cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(0, 4)))) if len(data) > 1 else []
    pieces, last = [], 0
    for cut in cuts + [len(data)]:
        pieces.append(data[last:cut])
        last = cut
    return pieces


async def good_tls_client(rng, tally, name, echo_address, strict=True):
    """Links to the echo controller in cooked mode, sends commands in randomly cut
    writes (CR and ';' ends), and checks that exactly its replies come back, in
    order; then the shell answers it and it quits."""
    reader, writer = await tls_connect()
    try:
        writer.write(b"link -a %s -p tcp -m 2\r" % echo_address.encode())
        linked = await read_until(reader, (b"~", b"\\"), 10)
        if linked != b"~":
            raise AssertionError("link answered %r" % linked)
        commands = [b"%s-%d" % (name.encode(), i) for i in range(rng.randint(1, 12))]
        text = b"".join(c + rng.choice([b"\r", b";"]) for c in commands)
        for piece in split_randomly(rng, text):
            writer.write(piece)
            await writer.drain()
        expected = b"".join(echo_reply(c) for c in commands)
        received = await read_count(reader, len(expected), 30)
        if received != expected:
            raise AssertionError("replies out of order or foreign: expected %r, got %r" % (expected, received))
        writer.write(ESC + b"Sadmin -v\r")
        received = await read_until(reader, b"~", 10)
        if received != VERSION_REPLY:
            raise AssertionError("after the replies, expected only %r, got %r" % (VERSION_REPLY, received))
        writer.write(b"quit\r")
        if await asyncio.wait_for(reader.read(100), 10) != b"":
            raise AssertionError("still connected after quit")
        tally.count("tls good")
    except Exception as error:      # noqa: BLE001 - every way of failing is a finding
        if strict:
            tally.failures.append("TLS client %s: %r" % (name, error))
    finally:
        hang_up(writer)


_fresh_ports = iter(range(20000, 32000))


async def good_udp_client(rng, tally, name, echo_address, strict=True):
    """The same over UDP, one command per datagram, one reply datagram each, from
    a port no earlier client used (below the ephemeral range)."""
    client = await DatagramClient.open(next(_fresh_ports))
    step = "link"
    try:
        client.send(b"link -a %s -m 2\r" % echo_address.encode())
        answer = await client.receive(10)
        if answer != b"~":
            raise AssertionError("link answered %r" % answer)
        for i in range(rng.randint(1, 8)):
            command = b"%s-%d" % (name.encode(), i)
            step = command.decode()
            client.send(command + b"\r")
            answer = await client.receive(10)
            if answer != echo_reply(command):
                raise AssertionError("expected %r, got %r" % (echo_reply(command), answer))
        step = "version"
        client.send(ESC + b"Sadmin -v\r")
        answer = await client.receive(10)
        if answer != VERSION_REPLY:
            raise AssertionError("expected %r, got %r" % (VERSION_REPLY, answer))
        client.send(b"quit\r")
        tally.count("udp good")
    except Exception as error:      # noqa: BLE001
        if strict:
            tally.failures.append("UDP client %s at %s: %r" % (name, step, error))
    finally:
        client.close()


# Lines no client can hurt the broker with. Nothing here stops or restarts the
# broker, closes a resource, publishes, or searches the machine's devices.
HOSTILE_LINES = [
    b"admin -t x%value%y", b"open --%canonical_option%", b"noip --remember 1%value%",
    b"link --id %original_token%", b"link --pass 99999", b"link --pass=4294967295 -m 1",
    b"admin -t 1", b"admin -t 0", b"admin --timeout=4294967295", b"link -m 99 --id 4294967295",
    b"open 127.0.9.12 --port 1.00000", b"open 127.0.9.9 -p tcp --port 9", b"open 127.0.9.10 --port 9",
    b"open 127.0.9.11 -p tcp --port 0",
    b"open /dev/ttyNONE -b 4294967295", b"open /dev/tarvopci99", b"ctrl --baud -5 --stopbits 9",
    b"ping", b"ping -c 0 127.0.0.1", b"te", b"te x", b"LINK", b"link -a", b"serverinfo -n",
    b"assign -m 02-6B-3D-20-01-02 -a 127.0.0.77", b"assign -m zz -a 1.2.3.4", b"noip", b"connections",
    b"servers", b"serverstatus", b"resources", b"quit now", b"\x08\x08\x08admin -v",
]


def junk(rng, size):
    """Random client bytes: noise, hostile lines, escapes. A noise line starts with a
    byte above 0x7F, so that it never spells a command."""
    out = b""
    while len(out) < size:
        kind = rng.randrange(5)
        if kind == 0:
            noise = bytes(b for b in (rng.randrange(256) for _ in range(rng.randint(1, 200)))
                          if b not in (0x0D, 0x3B, 0x1B))
            out += bytes([0x80 + rng.randrange(128)]) + noise
        elif kind == 1:
            out += rng.choice(HOSTILE_LINES) + b"\r"
        elif kind == 2:
            out += ESC + bytes([rng.choice(b"CRSMDIcrsmdix\x1b")])
        elif kind == 3:
            out += bytes([0x80 + rng.randrange(128)]) + b"\r"
        else:
            out += b"\r"
    return out


async def hostile_tls_client(rng, tally, addresses):
    """Noise, hostile lines, mode switches, links to the misbehaving controllers,
    subscriptions; reads what it likes; hangs up gracefully or with a reset."""
    reader, writer = await tls_connect()
    try:
        if rng.random() < 0.6:
            target = rng.choice(addresses)
            mode = rng.choice([b"", b" -m 1", b" -m 2"])
            writer.write(b"link -a %s%s\r" % (target.encode(), mode))
        for _ in range(rng.randint(1, 8)):
            writer.write(junk(rng, rng.randint(1, 3000)))
            await asyncio.wait_for(writer.drain(), 10)
            if rng.random() < 0.7:
                try:
                    await asyncio.wait_for(reader.read(65536), rng.uniform(0.01, 0.3))
                except asyncio.TimeoutError:
                    pass
        if rng.random() < 0.1:
            # A line that never ends.
            writer.write(bytes([0xA1]) * 70000)
            await asyncio.wait_for(writer.drain(), 10)
        tally.count("tls hostile")
    except (ConnectionError, ssl.SSLError, asyncio.TimeoutError, PeerClosed, OSError):
        tally.count("tls hostile cut off")
    finally:
        hang_up(writer, abrupt=rng.random() < 0.5)


async def holding_tls_client(rng, tally, address, port):
    """A cooked command to a controller that never answers (or that drops its
    connection, so that its resource has to be opened again): the device stays
    held until this client leaves."""
    reader, writer = await tls_connect()
    try:
        writer.write(b"open %s -p tcp --port %d\r" % (address.encode(), port))
        await read_until(reader, (b"~", b"\\"), 10)
        # The open completes after its answer: link once the resource is there.
        for _ in range(20):
            writer.write(b"link -a %s -p tcp\r" % address.encode())
            if (await read_until(reader, (b"~", b"\\"), 10)).endswith(b"\r\n~"):
                break
            await asyncio.sleep(0.05)
        writer.write(ESC + b"CHOLD\r")
        await asyncio.wait_for(writer.drain(), 10)
        await asyncio.sleep(rng.uniform(0.05, 2.0))
        tally.count("tls holder")
    except (ConnectionError, ssl.SSLError, asyncio.TimeoutError, OSError, PeerClosed):
        tally.count("tls holder cut off")
    finally:
        hang_up(writer, abrupt=rng.random() < 0.5)


async def subscriber_tls_client(rng, tally, address, read=True):
    """Subscribes to a resource's unsolicited messages, data records and interrupts
    and reads them for a while (or, with read False, never reads)."""
    reader, writer = await tls_connect()
    try:
        writer.write(b"link -a %s\r" % address.encode() + ESC + b"M" + ESC + b"D" + ESC + b"I")
        deadline = time.monotonic() + rng.uniform(0.2, 3.0)
        while time.monotonic() < deadline:
            if read:
                if not await asyncio.wait_for(reader.read(65536), 5):
                    break
            else:
                await asyncio.sleep(0.1)
        tally.count("tls subscriber")
    except (ConnectionError, ssl.SSLError, asyncio.TimeoutError, OSError):
        tally.count("tls subscriber cut off")
    finally:
        hang_up(writer, abrupt=rng.random() < 0.5)


async def handshake_dodger(rng, tally):
    """Connects over TCP and never completes a TLS handshake: silent, plain text,
    half a ClientHello, or a reset at once."""
    loop = asyncio.get_running_loop()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        await asyncio.wait_for(loop.sock_connect(sock, (BROKER, CLIENT_PORT)), 10)
        kind = rng.randrange(4)
        if kind == 1:
            await loop.sock_sendall(sock, b"admin -v\r" + bytes(rng.randrange(256) for _ in range(100)))
        elif kind == 2:
            await loop.sock_sendall(sock, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(20))
        if kind != 3:
            await asyncio.sleep(rng.uniform(0.05, 2.5))
        tally.count("tls no handshake")
    except (ConnectionError, asyncio.TimeoutError, OSError):
        tally.count("tls no handshake cut off")
    finally:
        if rng.random() < 0.5:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()


async def hostile_udp_client(rng, tally, addresses):
    """Datagrams of junk, oversized ones (up to the largest a datagram can be),
    empty ones, links to the misbehaving UDP controller; never waits for much."""
    client = await DatagramClient.open()
    try:
        if rng.random() < 0.5:
            client.send(b"link -a %s -m %d\r" % (rng.choice(addresses).encode(), rng.choice([1, 2])))
        for _ in range(rng.randint(1, 10)):
            kind = rng.randrange(4)
            if kind == 0:
                data = junk(rng, rng.randint(1, 600))
            elif kind == 1:
                data = os.urandom(rng.choice([451, 1000, 8192, 65507]))
            elif kind == 2:
                data = b""
            else:
                data = b"CMD%d\r" % rng.randrange(100)
            try:
                client.send(data)
            except OSError:
                pass
            await asyncio.sleep(rng.uniform(0.0, 0.05))
        try:
            while True:
                await client.receive(rng.uniform(0.01, 0.2))
        except asyncio.TimeoutError:
            pass
        if rng.random() < 0.5:
            client.send(b"\x1bSquit\r")
        tally.count("udp hostile")
    finally:
        client.close()


# --- the hostile round: floods that the broker's bounds must absorb ----------

FORGER, HALF_OPEN, UDP_CROWD = "127.0.0.2", "127.0.0.3", "127.0.0.4"


async def forged_port_23(rng, tally, stop):
    """Datagrams from port 23 (as another broker's, or forged to look like them):
    the broker must answer none of them, or two brokers would loop for ever."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((FORGER, 23))
    sock.setblocking(False)
    try:
        while not stop.is_set():
            for _ in range(20):
                sock.sendto(junk(rng, rng.randint(1, 400)), (BROKER, CLIENT_PORT))
                tally.count("forged port 23")
            await asyncio.sleep(0.05)
            try:
                answer = sock.recv(65536)
                tally.failures.append("a datagram from port 23 was answered: %r" % answer[:60])
                return
            except BlockingIOError:
                pass
    finally:
        sock.close()


async def ping_flood(rng, tally):
    """Many pings at once from one client: one runs, the others are refused."""
    if rng.random() < 0.5:
        reader, writer = await tls_connect()
        try:
            writer.write(b"ping 127.0.0.1 -c 2\r" * rng.randint(2, 20))
            await asyncio.wait_for(writer.drain(), 10)
            try:
                while await asyncio.wait_for(reader.read(65536), rng.uniform(0.1, 2.5)):
                    pass
            except asyncio.TimeoutError:
                pass
            tally.count("tls ping flood")
        except (ConnectionError, ssl.SSLError, asyncio.TimeoutError, OSError):
            tally.count("tls ping flood cut off")
        finally:
            hang_up(writer, abrupt=rng.random() < 0.5)
        return
    client = await DatagramClient.open()
    try:
        for _ in range(rng.randint(2, 20)):
            client.send(b"ping 127.0.0.1 -c 2\r")
        await asyncio.sleep(rng.uniform(0.1, 2.5))
        tally.count("udp ping flood")
    finally:
        client.close()


async def open_flood(tally, count=300):
    """One client opens far more controllers than the broker keeps, and leaves."""
    shell = await Shell.connect()
    refused = 0
    try:
        for i in range(count):
            address = b"127.4.%d.%d" % (1 + i // 250, 1 + i % 250)
            if await shell.request(b"open %s\r" % address) == b"\\":
                refused += 1
        if refused:
            answer = await shell.request(b"te\r")
            if answer != b"too many controllers open\r\n~":
                tally.failures.append("an open past the bound left the error %r" % answer)
        tally.count("open flood refused %d" % refused)
    finally:
        shell.close()


async def half_open_flood(tally, stop, connections=64):
    """Connections from one address of their own that send half a ClientHello and
    wait: the broker caps them per address and closes them at their deadline."""
    loop = asyncio.get_running_loop()
    hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(20)

    async def one():
        while not stop.is_set():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.bind((HALF_OPEN, 0))
                await asyncio.wait_for(loop.sock_connect(sock, (BROKER, CLIENT_PORT)), 10)
                await loop.sock_sendall(sock, hello)
                tally.count("half-open handshake")
                while not stop.is_set():
                    try:
                        if not await asyncio.wait_for(loop.sock_recv(sock, 4096), 0.5):
                            break
                    except asyncio.TimeoutError:
                        continue
            except (ConnectionError, asyncio.TimeoutError, OSError):
                pass
            finally:
                sock.close()
            await asyncio.sleep(0.2)

    await asyncio.gather(*(one() for _ in range(connections)))


async def crowd_udp_table(timeout_ms, first_port=1024, senders=4400):
    """More UDP senders than the broker keeps clients, from an address of their own,
    each setting its idle time-out and never reading the answer. A new time-out
    counts from the next datagram, so each sends an empty line after it."""
    for port in range(first_port, first_port + senders):
        one = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            one.bind((UDP_CROWD, port))
            one.sendto(b"admin -t %d\r" % timeout_ms, (BROKER, CLIENT_PORT))
            one.sendto(b"\r", (BROKER, CLIENT_PORT))
        except OSError:
            pass
        finally:
            one.close()
        # A table to fill, not a socket buffer to overflow: datagrams that the
        # kernel drops would be any client's.
        if port % 4 == 0:
            await asyncio.sleep(0.01)


async def prober(tally, stop):
    """One client that asks for the version twice a second all along and notes how
    long each answer takes: a broker that hangs shows here."""
    reader, writer = await tls_connect()
    try:
        while not stop.is_set():
            began = time.monotonic()
            writer.write(b"admin -v\r")
            try:
                answer = await read_until(reader, b"~", 20)
            except Exception as error:      # noqa: BLE001
                tally.failures.append("the prober got no version: %r" % error)
                return
            if answer != VERSION_REPLY:
                tally.failures.append("the prober got %r" % answer)
                return
            tally.probe_latencies.append(time.monotonic() - began)
            try:
                await asyncio.wait_for(stop.wait(), 0.5)
            except asyncio.TimeoutError:
                pass
    finally:
        hang_up(writer)


class Shell:
    """A TLS client kept open for shell commands."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def connect(cls):
        return cls(*await tls_connect())

    async def request(self, line, timeout=10):
        """Sends one line; returns its reply, up to "~" or a backslash."""
        self.writer.write(line)
        return await read_until(self.reader, (b"~", b"\\"), timeout)

    def send(self, line):
        self.writer.write(line)

    def close(self):
        hang_up(self.writer)
