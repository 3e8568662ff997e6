"""Simulated controllers for end-to-end tests, and client-side reading helpers
for conversations that pass through a controller (whose replies end in ':',
'?' or '>' rather than in the shell's markers).

TcpController listens on 127.0.0.1; UdpController binds 127.0.0.1. Both run one
thread, record what they receive, answer each command with reply(command)
(None: no answer) unless paused, and are stopped by close(). Every wait is
bounded.
"""

import socket
import struct
import threading
import time

from korvo_harness import (CLOSED, HarnessTimeout, UdpClient, never, receive_expected, receive_until,
                           serve_until_stopped, stream_receiver, wait_until)

ESC = b"\x1b"


def default_reply(command):
    return b" " + command + b" ok\r\n:"


def data_record(length, start=0x80, fill=0x41):
    """A data record whose length field (offsets 2-3, little-endian) reads length.
    As a UDP datagram it is exactly length bytes long; in a byte stream the
    broker takes one byte more than the field says, so callers append it."""
    body = bytes([start, 0x00]) + struct.pack("<H", length)
    return body + bytes([fill]) * (length - len(body))


def interrupt(*payload):
    """An interrupt datagram: byte 0 is 1, then payload, then one trailing byte."""
    return bytes([1]) + bytes(payload) + b"\r"


class _Peer:
    """What both kinds share: the thread, the command log, pausing and stopping."""

    def __init__(self, reply):
        self.reply = reply
        self.lock = threading.Condition()
        self.commands = []          # every command, in arrival order
        self.unanswered = []        # commands held back while paused
        self.paused = False
        self.stopping = False
        self.thread = threading.Thread(target=serve_until_stopped, daemon=True,
                                       args=(lambda: self.stopping, self._sockets, self._handle))

    def _command(self, command):
        """Called on the peer's thread for each command; returns the answer to send now."""
        with self.lock:
            self.commands.append(command)
            self.lock.notify_all()
            if self.paused:
                self.unanswered.append(command)
                return None
        return self.reply(command)

    def pause(self):
        """Record commands without answering them until answer_held()."""
        with self.lock:
            self.paused = True

    def wait_commands(self, count, timeout=5.0):
        """Wait until at least count commands have arrived; returns them all."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.commands) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise HarnessTimeout("controller got %d of %d commands within %.1f s: %r"
                                         % (len(self.commands), count, timeout, self.commands))
                self.lock.wait(remaining)
            return list(self.commands)

    def command_list(self):
        with self.lock:
            return list(self.commands)

    def answer_held(self):
        """Answer, in order, the commands held back while paused; answer the rest at once."""
        with self.lock:
            held, self.unanswered = self.unanswered, []
            self.paused = False
        for command in held:
            answer = self.reply(command)
            if answer is not None:
                self.send(answer)


class TcpController(_Peer):
    """A controller on 127.0.0.1:port over TCP. It ignores line feeds, ends commands
    at carriage return and answers each in one send. It serves one broker
    connection at a time; a new one replaces the old.

    A slow device: receive_buffer shrinks its window, so that what it has not
    read waits in the broker, and it reads at most read_rate bytes a second."""

    def __init__(self, port=0, reply=default_reply, read_rate=None, receive_buffer=None):
        super().__init__(reply)
        self.read_rate = read_rate
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            # Set on the listener, so that the window is small from the handshake on.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connection = None
        self.connections = []       # [(peer address, port), ...] in accept order
        self.received = []          # bytes received, one bytearray per connection
        self.disconnects = 0        # connections the broker ended
        self.line = bytearray()     # the command not yet ended
        self.thread.start()

    def _sockets(self):
        with self.lock:
            return [self.listener] + ([self.connection] if self.connection else [])

    def _handle(self, sock):
        if sock is self.listener:
            self._accept()
        else:
            self._receive(sock)

    def _accept(self):
        try:
            accepted, peer = self.listener.accept()
        except OSError:
            return
        with self.lock:
            if self.connection:
                self.connection.close()
            self.connection = accepted
            self.connections.append(peer)
            self.received.append(bytearray())
            self.line = bytearray()
            self.lock.notify_all()

    def _receive(self, connection):
        try:
            data = connection.recv(65536)
        except OSError:
            data = b""
        with self.lock:
            if connection is not self.connection:
                return      # dropped or replaced meanwhile
            if not data:
                connection.close()
                self.connection = None
                self.disconnects += 1
                self.lock.notify_all()
                return
            self.received[-1] += data
            self.lock.notify_all()
        for command in self._commands(data):
            answer = self._command(command)
            if answer is not None:
                self.send(answer)
        if self.read_rate:
            time.sleep(len(data) / self.read_rate)

    def _commands(self, data):
        """The commands that data ends, in order; the rest waits for its carriage return."""
        data = data.replace(b"\n", b"")
        if b"\r" not in data:
            self.line += data
            return []
        first, *others, rest = data.split(b"\r")
        commands = [bytes(self.line + first)] + others
        self.line = bytearray(rest)
        return commands

    def send(self, data):
        """Send bytes to the broker over the current connection, in one send."""
        with self.lock:
            connection = self.connection
        if connection is None:
            raise AssertionError("controller has no connection to send on")
        connection.settimeout(10)
        connection.sendall(data)

    def wait_connections(self, count=1, timeout=5.0):
        wait_until(lambda: len(self.connections) >= count, timeout,
                   message="controller accepted %d of %d connections" % (len(self.connections), count))
        return self.connections[count - 1]

    def wait_disconnects(self, count=1, timeout=5.0):
        wait_until(lambda: self.disconnects >= count, timeout,
                   message="broker did not close its controller connection")

    def drop_connection(self):
        """Close the controller's side of the connection, as a controller that goes away."""
        with self.lock:
            connection, self.connection = self.connection, None
        if connection:
            connection.close()

    def bytes_received(self, connection=-1):
        with self.lock:
            return bytes(self.received[connection]) if self.received else b""

    def close(self):
        self.stopping = True
        self.thread.join(5)
        with self.lock:
            if self.connection:
                self.connection.close()
        self.listener.close()


class UdpController(_Peer):
    """A controller bound to address:port over UDP, answering to the source of each
    datagram. Replies leave from answer_socket (the bound socket, or a second
    socket on another port made by answer_from_new_port())."""

    def __init__(self, address="127.0.0.1", port=0, reply=default_reply):
        super().__init__(reply)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.address, self.port = self.sock.getsockname()
        self.sockets = [self.sock]
        self.answer_socket = self.sock
        self.datagrams = []         # [(bytes, source, local port)], in arrival order
        self.broker = None          # source of the last datagram
        self.thread.start()

    def answer_from_new_port(self):
        """Answer from now on from a fresh socket on the same address; returns its port."""
        extra = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        extra.bind((self.address, 0))
        with self.lock:
            self.sockets.append(extra)
            self.answer_socket = extra
        return extra.getsockname()[1]

    def _sockets(self):
        with self.lock:
            return list(self.sockets)

    def _handle(self, sock):
        try:
            data, source = sock.recvfrom(65536)
        except OSError:
            return
        with self.lock:
            self.datagrams.append((data, source, sock.getsockname()[1]))
            self.broker = source
            self.lock.notify_all()
        answer = self._command(data[:-1] if data.endswith(b"\r") else data)
        if answer is not None:
            self.send(answer)

    def send(self, data, to=None):
        """One datagram to the broker (the source of the last datagram received)."""
        with self.lock:
            target = to or self.broker
            sock = self.answer_socket
        if target is None:
            raise AssertionError("controller has heard nothing from the broker yet")
        sock.sendto(data, target)

    def datagram_list(self):
        with self.lock:
            return list(self.datagrams)

    def wait_datagrams(self, count, timeout=5.0):
        wait_until(lambda: len(self.datagrams) >= count, timeout,
                   message="controller got %d of %d datagrams: %r"
                   % (len(self.datagrams), count, self.datagrams))
        return self.datagram_list()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        for sock in self.sockets:
            sock.close()


# --- client-side reading --------------------------------------------------

def read_until(client, ending, timeout=5.0):
    """Read from a TlsClient until the bytes read end with ending; returns them all."""
    return client.read_until(ending, timeout)


def read_count(client, count, timeout=5.0):
    """Read exactly count bytes from a TlsClient; what follows them stays for the next read."""
    return receive_expected(stream_receiver(client.sock, limit=count), lambda got: len(got) >= count,
                            timeout, "%d bytes" % count)


def read_quiet(client, seconds=0.4):
    """Whatever a TlsClient receives within seconds (for proving that nothing comes)."""
    received, outcome = receive_until(stream_receiver(client.sock), never, seconds)
    return received + (b"<closed>" if outcome == CLOSED else b"")


def wait_udp_ready(timeout=10.0):
    """Wait until the broker answers datagrams on port 23. Its TCP listener opens
    first, so a TLS connection does not prove that a datagram would be heard."""
    with UdpClient() as probe:
        def answered():
            probe.send(b"\r")
            return probe.try_recv(0.2) == b"~"
        wait_until(answered, timeout, interval=0.0, message="no UDP answer on port 23")


def resource_list(client):
    """The text of "open" without an address, marker removed."""
    reply = client.request(b"open\r")
    if not reply.endswith(b"~"):
        raise AssertionError("open listing failed: %r" % reply)
    return reply[:-1].decode()


def wait_listed(client, fragment, timeout=5.0):
    """Poll the resource list until a line contains fragment; returns that line."""
    def find():
        for line in resource_list(client).split("\r\n"):
            if fragment in line:
                return line
        return None
    return wait_until(find, timeout, interval=0.05,
                      message="no resource line with %r within %.1f s" % (fragment, timeout))
