"""scripts/install-deps.sh keeps services from starting only while it installs.

The script runs against stand-ins for dpkg-query and apt-get, with /usr/sbin
under an overlay of this test's own mount namespace: the machine's
/usr/sbin/policy-rc.d is never touched.
"""

import os
import signal
import stat
import subprocess
import unittest

from korvo_harness import PRIVATE, run_tests, scratch_dir

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")
POLICY = "/usr/sbin/policy-rc.d"
BLOCKING = "#!/bin/sh\nexit 101\n"

# Every package is missing; apt-get writes down what the policy file held while it ran.
FAKE_DPKG_QUERY = "#!/bin/sh\nexit 1\n"
FAKE_APT_GET = """#!/bin/sh
[ "$1" = install ] || exit 0
if [ -e %(policy)s ]; then cat %(policy)s; else echo absent; fi > "$APT_SAW"
case "$APT_DOES" in
  fail) exit 100 ;;
  terminate) kill -TERM "$PPID"; exit 0 ;;
esac
exit 0
""" % {"policy": POLICY}


def private_sbin():
    """/usr/sbin as an overlay whose changes stay in this namespace, without a policy file."""
    upper, work = os.path.join(PRIVATE, "sbin-up"), os.path.join(PRIVATE, "sbin-work")
    os.makedirs(upper)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/usr/sbin,upperdir=%s,workdir=%s" % (upper, work), "/usr/sbin"],
                   check=True, timeout=30)
    if os.path.lexists(POLICY):
        os.remove(POLICY)


class PolicyDuringInstall(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        private_sbin()
        cls.tools = scratch_dir()
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET)):
            path = os.path.join(cls.tools, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def tearDown(self):
        if os.path.lexists(POLICY):
            os.remove(POLICY)

    def install(self, apt_does):
        saw = os.path.join(scratch_dir(), "saw")
        env = dict(os.environ, PATH=self.tools + ":" + os.environ["PATH"], APT_SAW=saw, APT_DOES=apt_does)
        result = subprocess.run(["sh", SCRIPT, "build"], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        with open(saw) as f:
            return result.returncode, f.read()

    def test_the_block_is_there_during_the_install_and_gone_after(self):
        cases = [("install succeeds", "succeed", 0),
                 ("install fails", "fail", 100),
                 ("script terminated", "terminate", 128 + signal.SIGTERM)]
        for what, apt_does, status in cases:
            with self.subTest(what):
                returncode, saw = self.install(apt_does)
                self.assertEqual(returncode, status)
                self.assertEqual(saw, BLOCKING)
                self.assertFalse(os.path.lexists(POLICY))

    def test_a_policy_that_was_there_is_left_as_it_is(self):
        own = "#!/bin/sh\n# the operator's own\nexit 0\n"
        with open(POLICY, "w") as f:
            f.write(own)
        os.chmod(POLICY, 0o750)
        before = os.stat(POLICY)
        for apt_does in ("succeed", "fail"):
            with self.subTest(apt_does):
                _, saw = self.install(apt_does)
                self.assertEqual(saw, own)
                after = os.stat(POLICY)
                self.assertEqual((after.st_ino, stat.S_IMODE(after.st_mode)), (before.st_ino, 0o750))
                with open(POLICY) as f:
                    self.assertEqual(f.read(), own)


if __name__ == "__main__":
    run_tests()
