"""The TLS identity: made when absent, kept when usable, replaced when not."""

import calendar
import os
import re
import ssl
import stat
import time

from korvo_harness import (SETTINGS, BrokerTestCase, TlsClient, UdpClient, make_identity, openssl,
                           port_open, read_settings_file, remove_settings_folder,
                           restore_settings_folder, run_tests, scratch_dir, seed_settings,
                           set_settings_read_only, settings_path)

CERT = settings_path("cert.pem")
KEY = settings_path("key.pem")
FIFTY_YEARS = 1576800000


def name_entries(which):
    """[(field, value), ...] of the certificate's subject or issuer, in order."""
    text = openssl("x509", "-in", CERT, "-noout", "-" + which, "-nameopt", "multiline")
    return re.findall(r"^\s+(\w+)\s+= (.*)$", text, re.MULTILINE)


def gmt_seconds(text):
    return calendar.timegm(time.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT"))


class IdentityTestCase(BrokerTestCase):

    def assert_pair_matches(self):
        self.assertEqual(openssl("x509", "-in", CERT, "-noout", "-pubkey"),
                         openssl("pkey", "-in", KEY, "-passin", "pass:", "-pubout"))

    def assert_presented(self, cert_pem):
        with TlsClient() as client:
            self.assertEqual(client.peer_cert_der(), ssl.PEM_cert_to_DER_cert(cert_pem.decode()))
            self.assertEqual(client.request(b"\r"), b"~")


class NewIdentity(IdentityTestCase):

    def test_made_when_absent(self):
        before = time.time()
        self.start_broker(identity=False)

        key = read_settings_file("key.pem")
        self.assertTrue(key.startswith(b"-----BEGIN PRIVATE KEY-----\n"), key[:40])
        self.assertEqual(stat.S_IMODE(os.stat(KEY).st_mode), 0o600)
        self.assert_pair_matches()

        text = openssl("x509", "-in", CERT, "-noout", "-text")
        self.assertIn("Version: 1 (0x0)", text)
        self.assertIn("Serial Number: 1 (0x1)", text)
        self.assertIn("Signature Algorithm: sha256WithRSAEncryption", text)
        self.assertIn("Public-Key: (2048 bit)", text)
        self.assertNotIn("X509v3", text, "no extensions")

        subject = name_entries("subject")
        self.assertEqual(subject, name_entries("issuer"))
        self.assertEqual([field for field, _ in subject],
                         ["countryName", "stateOrProvinceName", "localityName",
                          "organizationName", "organizationalUnitName", "commonName"])
        values = dict(subject)
        self.assertEqual((values["countryName"], values["stateOrProvinceName"],
                          values["organizationName"], values["organizationalUnitName"]),
                         ("US", "CA", "Tarvo Motion Control", "rnd"))

        dates = dict(line.split("=", 1) for line in
                     openssl("x509", "-in", CERT, "-noout", "-startdate", "-enddate").splitlines())
        not_before, not_after = gmt_seconds(dates["notBefore"]), gmt_seconds(dates["notAfter"])
        self.assertLessEqual(abs(not_before - before), 60)
        self.assertEqual(not_after - not_before, FIFTY_YEARS)

        self.assert_presented(read_settings_file("cert.pem"))

    def test_folders_are_created_when_missing(self):
        remove_settings_folder()
        self.addCleanup(restore_settings_folder)
        self.start_broker(identity=False, seed=False)
        self.assertTrue(os.path.isfile(CERT))
        self.assert_pair_matches()
        self.assert_presented(read_settings_file("cert.pem"))


class KeptIdentity(IdentityTestCase):

    def test_usable_pair_is_kept_untouched(self):
        cert, key = make_identity()
        broker = self.start_broker()
        before = {name: os.stat(settings_path(name)) for name in ("cert.pem", "key.pem")}
        self.assert_presented(cert)
        self.assertEqual(read_settings_file("cert.pem"), cert)
        self.assertEqual(read_settings_file("key.pem"), key)
        self.assertEqual(sorted(n for n in os.listdir(SETTINGS) if ".pem" in n), ["cert.pem", "key.pem"])

        # A second start keeps it too, also when the folder cannot be written.
        broker.stop()
        set_settings_read_only(True)
        self.addCleanup(set_settings_read_only, False)
        self.start_broker(seed=False)
        self.assert_presented(cert)
        for name, status in before.items():
            after = os.stat(settings_path(name))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (status.st_ino, status.st_mtime_ns))

    def test_made_pair_is_kept_on_the_next_start(self):
        broker = self.start_broker(identity=False)
        cert, key = read_settings_file("cert.pem"), read_settings_file("key.pem")
        broker.stop()
        self.start_broker(seed=False)
        self.assertEqual((read_settings_file("cert.pem"), read_settings_file("key.pem")), (cert, key))
        self.assert_presented(cert)


class ReplacedIdentity(IdentityTestCase):

    def test_unusable_pair_is_moved_aside_and_replaced(self):
        cert, key = make_identity()
        _, other_key = make_identity("other")
        encrypted_key = openssl("pkey", "-in", "/dev/stdin", "-aes256", "-passout", "pass:secret",
                                input=key).encode()
        cases = {
            "key missing": {"cert.pem": cert},
            "certificate missing": {"key.pem": key},
            "garbage certificate": {"cert.pem": b"garbage\n", "key.pem": key},
            "empty certificate": {"cert.pem": b"", "key.pem": key},
            "garbage key": {"cert.pem": cert, "key.pem": b"garbage\n"},
            "key of another pair": {"cert.pem": cert, "key.pem": other_key},
            "key needs a pass phrase": {"cert.pem": cert, "key.pem": encrypted_key},
        }
        for case, files in cases.items():
            with self.subTest(case), self.running_broker(identity=False, files=files) as broker:
                # Said aloud: clients that pinned the old certificate fail from now on.
                lines = broker.stderr_text().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("korvo: moved "), lines)
                for name in files:
                    self.assertIn("%s to %s.bad" % (settings_path(name), settings_path(name)), lines[0])
                for name in ("cert.pem", "key.pem"):
                    moved = os.path.exists(settings_path(name + ".bad"))
                    self.assertEqual(moved, name in files, name + ".bad")
                    if moved:
                        self.assertEqual(read_settings_file(name + ".bad"), files[name], name)
                new_cert = read_settings_file("cert.pem")
                self.assertNotEqual(new_cert, cert)
                self.assertIn(("organizationName", "Tarvo Motion Control"), name_entries("subject"))
                self.assert_pair_matches()
                self.assert_presented(new_cert)


    def test_files_that_are_no_files_are_moved_aside_without_holding_up_the_start(self):
        cert, key = make_identity()
        cases = {"certificate a FIFO": ("cert.pem", {"key.pem": key}),
                 "key a FIFO": ("key.pem", {"cert.pem": cert})}
        for case, (fifo, files) in cases.items():
            seed_settings(identity=False, files=files)
            os.mkfifo(settings_path(fifo))
            with self.subTest(case), self.running_broker(seed=False) as broker:
                self.assertTrue(stat.S_ISFIFO(os.lstat(settings_path(fifo + ".bad")).st_mode))
                self.assertIn("%s is not a regular file" % settings_path(fifo), broker.stderr_text())
                self.assert_pair_matches()
                self.assert_presented(read_settings_file("cert.pem"))

    def test_a_second_unusable_pair_never_replaces_the_first(self):
        cert, key = make_identity()
        broker = self.start_broker(identity=False, files={"cert.pem": b"first\n", "key.pem": key})
        broker.stop()
        with open(CERT, "wb") as f:
            f.write(b"second\n")
        broker = self.start_broker(seed=False)
        # The pair set aside together shares its number.
        self.assertEqual(read_settings_file("cert.pem.bad"), b"first\n")
        self.assertEqual(read_settings_file("key.pem.bad"), key)
        self.assertEqual(read_settings_file("cert.pem.bad.1"), b"second\n")
        self.assertTrue(os.path.isfile(settings_path("key.pem.bad.1")))
        self.assertIn("%s to %s.bad.1" % (CERT, CERT), broker.stderr_text())


class HostileIdentityFiles(IdentityTestCase):

    def test_certificate_replaced_by_a_fifo_holds_up_no_client(self):
        cert, _ = make_identity()
        self.start_broker()
        # Each accept reads the pair for the next one. A full round trip first
        # makes sure that every accept so far (the harness's probe too) is done.
        self.assert_presented(cert)
        os.rename(CERT, CERT + ".kept")
        os.mkfifo(CERT)
        # This client takes the accept prepared before; its accept reads the FIFO for the next.
        self.assert_presented(cert)
        with UdpClient() as udp:
            udp.send(b"admin -v\r")
            self.assertEqual(udp.recv(), b"2.1.19\r\n~")

        os.remove(CERT)
        os.rename(CERT + ".kept", CERT)
        # The accept prepared while the FIFO was there has no certificate to show.
        with self.assertRaises(ssl.SSLError):
            TlsClient().close()
        self.assert_presented(cert)

    def test_key_that_is_a_link_is_used_but_its_target_left_alone(self):
        cert, key = make_identity()
        outside = os.path.join(scratch_dir(), "key.pem")
        with open(outside, "wb") as f:
            f.write(key)
        os.chmod(outside, 0o644)
        seed_settings(identity=False, files={"cert.pem": cert})
        os.symlink(outside, KEY)
        broker = self.start_broker(seed=False)
        self.assert_presented(cert)
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o644)
        self.assertTrue(os.path.islink(KEY))
        self.assertEqual(broker.stderr_text().splitlines(),
                         ["korvo: %s is a link to a key that group or others can read; left as it is" % KEY])


class NoIdentity(IdentityTestCase):

    def test_folder_not_writable_ends_the_process(self):
        cases = {"no pair": {}, "unusable pair": {"cert.pem": b"garbage\n", "key.pem": b"garbage\n"}}
        for case, files in cases.items():
            seed_settings(identity=False, files=files)
            set_settings_read_only(True)
            try:
                with self.subTest(case), \
                        self.running_broker(seed=False, wait=False, expect_exit=True) as broker:
                    self.assertGreater(broker.wait_exit(10), 0)
                    # The line that has always been there, then why.
                    lines = broker.stderr_text().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertEqual(lines[0], "Failed to sign certificate")
                    self.assertTrue(lines[1].startswith("korvo: "), lines)
                    self.assertIn(SETTINGS + "/", lines[1])
                    self.assertTrue(lines[1].endswith("Read-only file system"), lines)
                    self.assertFalse(port_open("127.0.0.1"))
            finally:
                set_settings_read_only(False)


class ShortOfMemory(IdentityTestCase):

    def test_a_start_short_of_memory_keeps_the_identity(self):
        binary = os.environ["KORVO_BINARY"]
        with open(binary, "rb") as f:
            if b"libasan" in f.read():
                self.skipTest("the address sanitizer reserves far more address space than any limit here")
        cert, key = make_identity()
        kept_it = 0
        # From the first limit at which the loader maps every library, through
        # the ones at which the identity is read.
        for megabytes in range(18, 48, 2):
            seed_settings()
            wrapper = ["prlimit", "--as=%d" % (megabytes << 20), "--"]
            with self.subTest(megabytes=megabytes), \
                    self.running_broker(wait=False, seed=False, expect_exit=True, wrapper=wrapper) as broker:
                try:
                    status = broker.wait_exit(15)
                except AssertionError:
                    status = None   # enough to serve: stopped on leaving the block
                if status is not None:
                    lines = broker.stderr_text().splitlines()
                    self.assertEqual(status, 1, lines)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("korvo: "), lines)
                    kept_it += "the TLS identity is left as it is" in lines[0]
                self.assertEqual(read_settings_file("cert.pem"), cert)
                self.assertEqual(read_settings_file("key.pem"), key)
                self.assertEqual([n for n in os.listdir(SETTINGS) if ".bad" in n or ".tmp" in n], [])
        self.assertGreater(kept_it, 0, "no limit struck while the identity was read")

        # A normal start then presents the very same certificate.
        self.start_broker(seed=False)
        self.assert_presented(cert)


if __name__ == "__main__":
    run_tests()
