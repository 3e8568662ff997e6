"""Private D-Bus and Avahi daemons for end-to-end tests, and Avahi tool helpers.

Meant to run inside the harness's namespaces (private network and /run):

- AvahiNode(): a system bus on /run/dbus/system_bus_socket and an Avahi daemon
  in the test's own namespaces, where the broker finds them by default.
- PeerNamespace(): a second network and mount namespace joined to the test's
  by a veth pair, with /run/dbus and /run/avahi-daemon of its own; an
  AvahiNode(peer=...) runs its daemons (and tools) in there, so that the two
  daemons meet over the veth as two hosts would.
- node.publish(name, port): avahi-publish of a service of type _korvo._tcp.
- node.browse(): a running avahi-browse whose resolved results can be awaited.
- node.freeze() / node.thaw(): SIGSTOP and SIGCONT the Avahi daemon (a hung daemon).
"""

import os
import re
import signal
import subprocess
import threading

from korvo_harness import HarnessTimeout, scratch_dir, wait_until

SERVICE_TYPE = "_korvo._tcp"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name=%s
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

BUS_SOCKET = "/run/dbus/system_bus_socket"


def _stop_group(proc, timeout=5.0):
    """SIGTERM a process started in its own session, SIGKILL after timeout."""
    if proc is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    # Whatever else the group held goes too.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class PeerNamespace:
    """A network and mount namespace joined to the test's by a veth pair:
    local_address on our side, peer_address on the peer's (both /24)."""

    def __init__(self, local_address="10.77.0.1", peer_address="10.77.0.2", link="kz"):
        for folder in ("/run/dbus", "/run/avahi-daemon"):
            os.makedirs(folder, exist_ok=True)
        self.local_address = local_address
        self.peer_address = peer_address
        self.link = link
        folder = scratch_dir()
        pid_file = os.path.join(folder, "pid")
        script = ("mount -t tmpfs tmpfs /run/dbus && mount -t tmpfs tmpfs /run/avahi-daemon && "
                  "ip link set lo up && echo $$ > %s.tmp && mv %s.tmp %s && exec sleep 100000"
                  % (pid_file, pid_file, pid_file))
        self.proc = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private",
                                      "--fork", "sh", "-c", script],
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(pid_file), 10, message="peer namespace not ready")
            with open(pid_file) as f:
                self.pid = int(f.read())
            inside, outside = link + "1", link + "0"
            self._run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside,
                      "netns", str(self.pid))
            self._run("ip", "addr", "add", local_address + "/24", "dev", outside)
            self._run("ip", "link", "set", outside, "up")
            self._run(*self.enter("ip", "addr", "add", peer_address + "/24", "dev", inside))
            self._run(*self.enter("ip", "link", "set", inside, "up"))
        except BaseException:
            self.close()
            raise

    def enter(self, *command):
        """The command line that runs command inside the peer's namespaces."""
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "--"] + list(command)

    @staticmethod
    def _run(*command):
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, timeout=30)

    def close(self):
        _stop_group(self.proc)
        self.proc = None


class AvahiNode:
    """A private system bus and Avahi daemon, in the test's namespaces or a peer's."""

    def __init__(self, host_name="korvo-test", peer=None):
        self.host_name = host_name
        self.peer = peer
        self.folder = scratch_dir()
        self.bus_config = os.path.join(self.folder, "bus.conf")
        self.avahi_config = os.path.join(self.folder, "avahi.conf")
        with open(self.bus_config, "w") as f:
            f.write(BUS_CONFIG)
        with open(self.avahi_config, "w") as f:
            f.write(AVAHI_CONFIG % host_name)
        if peer is None:
            for folder in ("/run/dbus", "/run/avahi-daemon"):
                os.makedirs(folder, exist_ok=True)
        self.bus = None
        self.avahi = None
        self.tools = []
        self._starts = 0

    # --- processes ----------------------------------------------------------

    def command(self, *command):
        return self.peer.enter(*command) if self.peer else list(command)

    def _spawn(self, command, log_name, **kwargs):
        log = open(os.path.join(self.folder, log_name), "wb")
        try:
            return subprocess.Popen(self.command(*command), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True, **kwargs)
        finally:
            log.close()

    def log(self, log_name):
        with open(os.path.join(self.folder, log_name), "rb") as f:
            return f.read().decode(errors="replace")

    def _bus_socket_exists(self):
        if self.peer is None:
            return os.path.exists(BUS_SOCKET)
        return subprocess.run(self.command("test", "-S", BUS_SOCKET), stdin=subprocess.DEVNULL,
                              timeout=10).returncode == 0

    def start_bus(self, timeout=10.0):
        self._starts += 1
        self.bus = self._spawn(["dbus-daemon", "--config-file=" + self.bus_config, "--nofork",
                                "--nopidfile"], "dbus.%d.log" % self._starts)
        wait_until(self._bus_socket_exists, timeout, interval=0.05,
                   message="no system bus within %.1f s" % timeout)
        return self

    def stop_bus(self):
        _stop_group(self.bus)
        self.bus = None
        if self.peer is None and os.path.exists(BUS_SOCKET):
            os.remove(BUS_SOCKET)
        elif self.peer is not None:
            subprocess.run(self.command("rm", "-f", BUS_SOCKET), stdin=subprocess.DEVNULL, timeout=10)

    def start_avahi(self, timeout=10.0):
        self._starts += 1
        log_name = "avahi.%d.log" % self._starts
        self.avahi = self._spawn(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                  "-f", self.avahi_config], log_name)

        def ready():
            if self.avahi.poll() is not None:
                raise AssertionError("avahi-daemon ended: %s" % self.log(log_name))
            return "Server startup complete" in self.log(log_name)
        wait_until(ready, timeout, interval=0.05,
                   message="avahi-daemon not ready within %.1f s" % timeout)
        return self

    def stop_avahi(self):
        self.thaw()   # a stopped daemon would not act on SIGTERM
        _stop_group(self.avahi)
        self.avahi = None

    def freeze(self):
        """SIGSTOP avahi-daemon: it keeps its bus name and sockets and answers nothing."""
        self.avahi.send_signal(signal.SIGSTOP)

    def thaw(self):
        if self.avahi is not None and self.avahi.poll() is None:
            self.avahi.send_signal(signal.SIGCONT)

    def start(self):
        return self.start_bus().start_avahi()

    def stop(self):
        for tool in self.tools:
            tool.close()
        self.tools = []
        self.stop_avahi()
        self.stop_bus()

    # --- tools --------------------------------------------------------------

    def publish(self, name, port=23, host=None):
        """avahi-publish -s name _korvo._tcp port; returns once it is established."""
        tool = Publisher(self, name, port, host)
        self.tools.append(tool)
        return tool

    def browse(self):
        tool = Browser(self)
        self.tools.append(tool)
        return tool


class Publisher:
    """One avahi-publish process; .name is the name it ended up with."""

    def __init__(self, node, name, port, host=None, timeout=10.0):
        self.node = node
        self.log_name = "publish.%d.%d.log" % (os.getpid(), id(self))
        command = ["avahi-publish", "-s"]
        if host:
            command += ["-H", host]
        command += [name, SERVICE_TYPE, str(port)]
        self.proc = node._spawn(command, self.log_name)

        def established():
            if self.proc.poll() is not None:
                raise AssertionError("avahi-publish ended: %s" % node.log(self.log_name))
            match = re.search(r"Established under name '(.*)'", node.log(self.log_name))
            return match and match.group(1)
        self.name = wait_until(established, timeout, message="avahi-publish not established")

    def close(self):
        _stop_group(self.proc)


_ESCAPE = re.compile(r"\\(\d{3}|.)")


def unescape(label):
    """avahi-browse -p escapes names: a dot or backslash by a backslash, others as \\DDD
    (each byte of a UTF-8 character on its own)."""
    text = _ESCAPE.sub(lambda m: chr(int(m.group(1))) if len(m.group(1)) == 3 else m.group(1), label)
    try:
        return text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


class Browser:
    """avahi-browse -prk _korvo._tcp kept running; tracks what is there now."""

    def __init__(self, node):
        self.proc = subprocess.Popen(node.command("avahi-browse", "-p", "-r", "-k", SERVICE_TYPE),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.lock = threading.Lock()
        self.present = {}    # (interface, protocol, name) -> (host, address, port) or None
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            fields = line.split(";")
            with self.lock:
                self.lines.append(line)
                if len(fields) < 6:
                    continue
                key = (fields[1], fields[2], unescape(fields[3]))
                if fields[0] == "+":
                    self.present.setdefault(key, None)
                elif fields[0] == "=" and len(fields) >= 9:
                    self.present[key] = (fields[6], fields[7], int(fields[8]))
                elif fields[0] == "-":
                    self.present.pop(key, None)

    def services(self):
        """{name: set of (host, port)} of the resolved instances now present."""
        result = {}
        with self.lock:
            for (_, _, name), resolved in self.present.items():
                if resolved is not None:
                    result.setdefault(name, set()).add((resolved[0], resolved[2]))
        return result

    def names(self):
        """Every instance name now present, resolved or not."""
        with self.lock:
            return {name for (_, _, name) in self.present}

    def wait_for(self, condition, timeout=15.0, message=None):
        """Wait until condition(services()) is true; returns services()."""
        def check():
            services = self.services()
            return services if condition(services) else None
        try:
            return wait_until(check, timeout, interval=0.05)
        except HarnessTimeout:
            with self.lock:
                seen = list(self.lines)
            raise HarnessTimeout("%s within %.1f s; avahi-browse said: %r"
                                 % (message or "condition not met", timeout, seen)) from None

    def wait_gone(self, name, timeout=15.0):
        def check():
            return name not in self.names()
        try:
            wait_until(check, timeout, interval=0.05)
        except HarnessTimeout:
            with self.lock:
                seen = list(self.lines)
            raise HarnessTimeout("%r still present after %.1f s; avahi-browse said: %r"
                                 % (name, timeout, seen)) from None

    def close(self):
        _stop_group(self.proc)
        self.proc.stdout.close()
