"""Simulated serial controllers: the controller's end of a pseudo-terminal.

The broker opens the line through a link whose name contains "tty" (a
/dev/pts/N path does not). Termios calls on the controller's end read and
change the line's own settings, so a test sees what the broker set.
"""

import errno
import os
import select
import termios

from korvo_harness import receive_expected, receive_until


class PtyLine:
    """One pseudo-terminal; `path` is the link the broker is told to open."""

    def __init__(self, folder, name="ttySIM0", link=True):
        self.controller, line = os.openpty()
        self.device = os.ttyname(line)
        # The broker opens the line itself; the pty lives while the controller's end is open.
        os.close(line)
        self.path = os.path.join(folder, name)
        if link:
            self.make_link()

    def make_link(self):
        os.symlink(self.device, self.path)

    def settings(self):
        """The line's termios: [iflag, oflag, cflag, lflag, ispeed, ospeed, cc]."""
        return termios.tcgetattr(self.controller)

    def write(self, data):
        os.write(self.controller, data)

    def _receiver(self, limit=None):
        """receive() for receive_until on the controller's end, reading no byte past limit."""
        taken = 0

        def receive(seconds):
            nonlocal taken
            ready, _, _ = select.select([self.controller], [], [], seconds)
            if not ready:
                return None
            chunk = os.read(self.controller, 4096 if limit is None else limit - taken)
            taken += len(chunk)
            return chunk
        return receive

    def read_available(self, wait=0.0):
        """Whatever the broker has written so far, after up to `wait` seconds for
        the first bytes. Raises OSError (EIO) once the broker has closed the line."""
        received, _ = receive_until(self._receiver(), bool, wait)
        # Then whatever is there already, without waiting.
        while select.select([self.controller], [], [], 0)[0]:
            received += os.read(self.controller, 4096)
        return received

    def read_exactly(self, count, timeout=5.0):
        return receive_expected(self._receiver(count), lambda got: len(got) >= count, timeout,
                                "%d bytes on the line" % count)

    def closed_by_broker(self):
        """True when nobody holds the line any more (reading gives EIO).
        Bytes still waiting are read and dropped."""
        ready, _, _ = select.select([self.controller], [], [], 0)
        if not ready:
            return False
        try:
            os.read(self.controller, 4096)
        except OSError as error:
            return error.errno == errno.EIO
        return False

    def hang_up(self):
        if self.controller is not None:
            os.close(self.controller)
            self.controller = None

    def close(self):
        self.hang_up()
        if os.path.lexists(self.path):
            os.remove(self.path)


def descriptors_on(pid, device):
    """How many descriptors process `pid` holds on `device` (a resolved path)."""
    count = 0
    folder = "/proc/%d/fd" % pid
    for entry in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, entry))
        except OSError:
            continue
        # A pty whose other end has gone shows as "/dev/pts/N (deleted)".
        if target == device or target == device + " (deleted)":
            count += 1
    return count
