"""End-to-end harness: runs the real korvo binary in private namespaces.

Each test file calls run_tests() from its __main__ block. The first call
re-executes the file under unshare (network, mount, UTS and PID namespaces),
so port 23, /usr/share/Tarvo/korvo and /run are the test's own; when the test
process ends, the kernel ends every process it started in there.
"""

import collections
import contextlib
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SETTINGS = "/usr/share/Tarvo/korvo"
CLIENT_PORT = 23
PRIVATE = "/run/korvo-e2e"          # on the namespace's own /run tmpfs
_MARKER = "KORVO_E2E_IN_NAMESPACE"


class HarnessTimeout(AssertionError):
    """A bounded wait ran out; an AssertionError so unittest reports a failure."""


# --- namespaces -----------------------------------------------------------

def run_tests():
    """Entry of every test file: enter fresh namespaces, then run unittest."""
    if os.environ.get(_MARKER) != "1":
        binary = os.environ.get("KORVO_BINARY", "")
        if not binary or not os.access(binary, os.X_OK):
            sys.stderr.write("KORVO_BINARY must name the korvo executable (got %r)\n" % binary)
            sys.exit(2)
        env = dict(os.environ)
        env[_MARKER] = "1"
        env["KORVO_BINARY"] = os.path.abspath(binary)
        command = ["unshare", "--net", "--mount", "--uts", "--pid", "--mount-proc",
                   "--propagation", "private", "--fork", "--kill-child",
                   sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
        os.execvpe("unshare", command, env)
    _set_up_namespaces()
    # As PID 1 of its namespace the process ignores SIGTERM unless it handles it;
    # its exit takes every broker in the namespace with it.
    signal.signal(signal.SIGTERM, _terminated)
    unittest.main(module="__main__")


def _terminated(*_):
    sys.stderr.write("\nterminated\n")
    os._exit(128 + signal.SIGTERM)


def _run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, timeout=30)


def _set_up_namespaces():
    _run("ip", "link", "set", "lo", "up")
    # Without a second address, AI_ADDRCONFIG lookups fail even for "127.0.0.1".
    _run("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")
    socket.sethostname("brokerhost")
    # A private /run hides the machine's D-Bus, and holds our scratch files.
    _run("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs(PRIVATE + "/up")
    os.makedirs(PRIVATE + "/work")
    os.makedirs(PRIVATE + "/scratch")
    # /usr/share/Tarvo does not exist on the machine: an overlay lets us make it.
    _run("mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=/usr/share,upperdir=%s/up,workdir=%s/work" % (PRIVATE, PRIVATE),
         "/usr/share")
    make_settings_folder()


def make_settings_folder():
    """(Re)create the settings folder as an empty tmpfs."""
    os.makedirs(SETTINGS, exist_ok=True)
    _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", SETTINGS)


def remove_settings_folder():
    """Unmount and remove /usr/share/Tarvo/korvo and /usr/share/Tarvo."""
    _run("umount", SETTINGS)
    shutil.rmtree("/usr/share/Tarvo")


def restore_settings_folder():
    """Undo remove_settings_folder (or whatever a broker made instead)."""
    if os.path.ismount(SETTINGS):
        _run("umount", SETTINGS)
    shutil.rmtree("/usr/share/Tarvo", ignore_errors=True)
    make_settings_folder()


def set_settings_read_only(read_only):
    _run("mount", "-o", "remount,%s" % ("ro" if read_only else "rw"), SETTINGS)


def settings_path(name):
    return os.path.join(SETTINGS, name)


def read_settings_file(name, mode="rb"):
    with open(settings_path(name), mode) as f:
        return f.read()


def scratch_dir():
    return tempfile.mkdtemp(dir=PRIVATE + "/scratch")


# --- waiting --------------------------------------------------------------

def wait_until(condition, timeout, interval=0.05, message=None):
    """Poll condition() until it returns a true value (returned) or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessTimeout(message or "condition not met within %.1f s" % timeout)
        time.sleep(interval)


# --- receiving ------------------------------------------------------------

DONE, CLOSED, TIMED_OUT = "done", "closed", "timed out"


def never(_received):
    return False


def receive_until(receive, done, timeout, received=b""):
    """The one receive-until-deadline loop of every peer.

    receive(seconds) waits at most that long and returns what came (bytes, or a
    list of datagrams), None when nothing came in time, or an empty value when
    the peer has closed. What came is added to `received` until done(received)
    holds or timeout passes. Returns (received, outcome), the outcome being
    DONE, CLOSED or TIMED_OUT."""
    deadline = time.monotonic() + timeout
    while not done(received):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return received, TIMED_OUT
        piece = receive(remaining)
        if piece is None:
            continue
        if not piece:
            return received, CLOSED
        received += piece
    return received, DONE


def receive_expected(receive, done, timeout, what, received=b""):
    """receive_until that fails unless done(received) comes about: a timeout
    raises HarnessTimeout and a close AssertionError, naming `what` was awaited."""
    received, outcome = receive_until(receive, done, timeout, received)
    if outcome == TIMED_OUT:
        raise HarnessTimeout("no %s within %.1f s (got %r)" % (what, timeout, received))
    if outcome == CLOSED:
        raise AssertionError("connection closed before %s came (got %r)" % (what, received))
    return received


def stream_receiver(sock, limit=None, reset_is_close=False):
    """receive() for receive_until on a stream socket, plain or TLS. With limit,
    no byte past the first `limit` is taken from the socket."""
    taken = 0

    def receive(seconds):
        nonlocal taken
        sock.settimeout(seconds)
        try:
            chunk = sock.recv(4096 if limit is None else limit - taken)
        except socket.timeout:
            return None
        except (ConnectionResetError, ssl.SSLError):
            if reset_is_close:
                return b""
            raise
        taken += len(chunk)
        return chunk
    return receive


def datagram_receiver(sock, size=65536):
    """receive() for receive_until on a datagram socket: [(data, sender)] per datagram."""
    def receive(seconds):
        sock.settimeout(seconds)
        try:
            return [sock.recvfrom(size)]
        except socket.timeout:
            return None
    return receive


def serve_until_stopped(stopped, sockets, handle, interval=0.1):
    """The loop of a peer's own thread: handle(sock) for each socket of sockets()
    that has something to read, until stopped() holds. A socket closed under
    the loop is passed over."""
    while not stopped():
        try:
            readable, _, _ = select.select(sockets(), [], [], interval)
        except (OSError, ValueError):
            continue
        for sock in readable:
            handle(sock)


def port_open(address="127.0.0.1", port=CLIENT_PORT, timeout=1.0):
    """True when a TCP connect succeeds, False when it is refused."""
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return True
    except OSError:
        return False


def expect_closed(sock, timeout=5.0):
    """Read from a socket (plain or TLS) until the peer closes or resets it; fail
    on timeout. Returns whatever bytes came before the close."""
    received, outcome = receive_until(stream_receiver(sock, reset_is_close=True), never, timeout)
    if outcome == TIMED_OUT:
        raise HarnessTimeout("connection still open after %.1f s (got %r)" % (timeout, received))
    return received


# --- the broker's process ------------------------------------------------

def sockets_held(pid):
    """The inodes of every socket the broker has a descriptor for."""
    inodes = set()
    for entry in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, entry))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


TcpSocket = collections.namedtuple("TcpSocket", "local remote state send_queue receive_queue inode")


def tcp_table():
    """Every TCP socket of the namespace, as the kernel lists them (and `ss`
    reads them): local and remote (address, port), state ("01" connected, "0A"
    listening), the bytes it has not had acknowledged by its peer, the bytes its
    owner has not read, and its inode."""
    def endpoint(text):
        address, port = text.split(":")
        return socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16)

    rows = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            send_queue, receive_queue = (int(n, 16) for n in fields[4].split(":"))
            rows.append(TcpSocket(endpoint(fields[1]), endpoint(fields[2]), fields[3], send_queue, receive_queue,
                                  fields[9]))
    return rows


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def settled_resident_kib(pid, bound_kib, timeout=15.0):
    """The broker's resident memory once it is at most bound_kib, or the lowest
    seen when timeout passes: memory goes back from steps the broker posts and
    times, which come late on a loaded machine."""
    lowest = resident_kib(pid)
    deadline = time.monotonic() + timeout
    while lowest > bound_kib and time.monotonic() < deadline:
        time.sleep(0.1)
        lowest = min(lowest, resident_kib(pid))
    return lowest


def sanitized(pid):
    """True when the broker runs on the address sanitizer's allocator, which keeps
    what is freed and ignores requests to give memory back."""
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


# --- identity -------------------------------------------------------------

_identities = {}


def make_identity(name="seed"):
    """A self-signed (cert.pem, key.pem) pair as bytes, made once per process and name."""
    if name not in _identities:
        folder = scratch_dir()
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "30",
                        "-subj", "/O=e2e %s" % name],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        with open(cert, "rb") as c, open(key, "rb") as k:
            _identities[name] = (c.read(), k.read())
    return _identities[name]


def openssl(*args, input=None):
    """Run the openssl tool; returns stdout as text, raises on failure."""
    result = subprocess.run(["openssl"] + list(args), input=input, capture_output=True,
                            timeout=30)
    if result.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
    return result.stdout.decode(errors="replace")


# --- the broker -----------------------------------------------------------

def seed_settings(xml=None, ini=None, identity=True, files=None):
    """Empty the settings folder and write the given files (text or bytes).
    identity=True puts the process's ready-made cert.pem/key.pem pair there."""
    for entry in os.listdir(SETTINGS):
        path = settings_path(entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    contents = {}
    if identity:
        contents["cert.pem"], contents["key.pem"] = make_identity()
    if xml is not None:
        contents["korvo.xml"] = xml
    if ini is not None:
        contents["korvo.ini"] = ini
    contents.update(files or {})
    for name, data in contents.items():
        if isinstance(data, str):
            data = data.encode()
        with open(settings_path(name), "wb") as f:
            f.write(data)
    if "key.pem" in contents:
        os.chmod(settings_path("key.pem"), 0o600)


class Broker:
    """One korvo process with its settings folder prepared beforehand."""

    def __init__(self, args=(), xml=None, ini=None, identity=True, files=None, wrapper=(), env=None):
        self.args = list(args)
        self.wrapper = list(wrapper)   # a command the broker runs under, such as prlimit
        self.env = env
        self.xml = xml
        self.ini = ini
        self.identity = identity
        self.files = dict(files or {})
        self.proc = None
        self.stopped = False
        self._logs = scratch_dir()

    def seed(self):
        seed_settings(self.xml, self.ini, self.identity, self.files)

    def start(self):
        self._stdout = open(os.path.join(self._logs, "stdout"), "wb")
        self._stderr = open(os.path.join(self._logs, "stderr"), "wb")
        self.proc = subprocess.Popen(self.wrapper + [os.environ["KORVO_BINARY"]] + self.args,
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=self._stdout,
                                     stderr=self._stderr, cwd=self._logs,
                                     start_new_session=True)
        return self

    @property
    def returncode(self):
        return self.proc.poll()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_listening(self, address="127.0.0.1", port=CLIENT_PORT, timeout=15.0):
        def ready():
            if not self.running():
                raise AssertionError("broker exited with %s before listening; stderr: %r"
                                     % (self.proc.returncode, self.stderr_text()))
            return port_open(address, port)
        wait_until(ready, timeout, message="broker not listening on %s:%d within %.1f s"
                   % (address, port, timeout))
        return self

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessTimeout("broker still running after %.1f s" % timeout) from None

    def stop(self, timeout=5.0):
        """SIGTERM the broker's process group, SIGKILL after timeout. Returns the exit status."""
        if self.proc is None or self.stopped:
            return self.proc and self.proc.returncode
        self.stopped = True
        if self.proc.poll() is None:
            self._signal_group(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.proc.wait(timeout)
        # Anything the broker left in its group goes too.
        self._signal_group(signal.SIGKILL)
        self._stdout.close()
        self._stderr.close()
        return self.proc.returncode

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stdout_text(self):
        return self._read_log("stdout")

    def stderr_text(self):
        return self._read_log("stderr")

    def _read_log(self, name):
        with open(os.path.join(self._logs, name), "rb") as f:
            return f.read().decode(errors="replace")


class BrokerTestCase(unittest.TestCase):
    """Base class: start_broker() prepares the folder, starts, and stops in cleanup.
    A broker that ends on its own before it is stopped fails the test, unless
    the test expects it to exit."""

    def start_broker(self, args=(), xml=None, ini=None, identity=True, files=None,
                     seed=True, wait=True, expect_exit=False, wrapper=(), env=None):
        broker = Broker(args, xml=xml, ini=ini, identity=identity, files=files, wrapper=wrapper, env=env)
        if seed:
            broker.seed()
        broker.start()
        self.addCleanup(self._stop_broker, broker, expect_exit)
        if wait:
            try:
                broker.wait_listening()
            except BaseException:
                broker.stop()   # so that the next broker of this test finds port 23 free
                raise
        return broker

    @contextlib.contextmanager
    def running_broker(self, *args, **kwargs):
        """start_broker() for a with block: stopped (and checked) at its end.
        Keeps the cases of a table apart when one of them fails."""
        broker = self.start_broker(*args, **kwargs)
        try:
            yield broker
        finally:
            self._stop_broker(broker, kwargs.get("expect_exit", False))

    def _stop_broker(self, broker, expect_exit):
        ended_on_its_own = not broker.stopped and not broker.running()
        status = broker.stop()
        if ended_on_its_own and not expect_exit:
            self.fail("broker ended on its own with status %s; stderr: %r"
                      % (status, broker.stderr_text()))


# --- clients --------------------------------------------------------------

def client_context(minimum=None, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.maximum_version = maximum
    return context


REPLY_ENDS = (b"~", b"\\")


class TlsClient:
    """A client over TLS on port 23; every operation is bounded by a timeout.
    source: the local address to connect from (the broker lists clients by it)."""

    def __init__(self, address="127.0.0.1", port=CLIENT_PORT, timeout=5.0, context=None, source=None):
        raw = socket.create_connection((address, port), timeout=timeout,
                                       source_address=(source, 0) if source else None)
        try:
            self.sock = (context or client_context()).wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        self.timeout = timeout

    def send(self, data):
        self.sock.settimeout(self.timeout)
        self.sock.sendall(data)

    def read_reply(self, timeout=5.0):
        """Read until the data ends with "~" or a backslash; returns all bytes read."""
        return self.read_until(REPLY_ENDS, timeout)

    def read_until(self, endings, timeout=5.0):
        """Read until the bytes read end with one of endings (bytes or a tuple of them)."""
        return receive_expected(stream_receiver(self.sock), lambda got: got.endswith(endings), timeout,
                                repr(endings))

    def request(self, data, timeout=5.0):
        self.send(data)
        return self.read_reply(timeout)

    def expect_closed(self, timeout=5.0):
        return expect_closed(self.sock, timeout)

    def peer_cert_der(self):
        return self.sock.getpeercert(binary_form=True)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class UdpClient:
    """A datagram client bound to a chosen source port; each reply is one datagram."""

    def __init__(self, source_port=0, address="127.0.0.1", port=CLIENT_PORT, bind_address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind_address, source_port))
        self.peer = (address, port)

    def send(self, data):
        self.sock.sendto(data, self.peer)

    def recv(self, timeout=5.0):
        data = self.try_recv(timeout)
        if data is None:
            raise HarnessTimeout("no datagram within %.1f s" % timeout)
        return data

    def try_recv(self, timeout):
        """The next datagram, or None when none comes within timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def reset_on_close(sock):
    """Make close() send a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
