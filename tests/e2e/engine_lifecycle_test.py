"""The engine's life: version, start-up failures, serving, reload and signals."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import ENGINE_BIN, Engine, free_port, get, minimal_config, wait_http

FATAL = "Kestro Engine has finished with error: "


class CommandLine(unittest.TestCase):
    def test_version_string(self):
        out = subprocess.run([ENGINE_BIN, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout.strip(),
                         r"^1\.2\.34 \(commit: [0-9a-f]{40}, runtime: [^,]+, "
                         r"buildDate: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)$")
        short = subprocess.run([ENGINE_BIN, "-v"], capture_output=True, text=True, timeout=30)
        self.assertEqual(short.stdout, out.stdout)

    def test_unknown_flags_are_fatal(self):
        for flag, named in [("--nope", "--nope"), ("--nope=1", "--nope"), ("-x", "-x")]:
            with self.subTest(flag):
                out = subprocess.run([ENGINE_BIN, flag, "--version"], capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(out.returncode, 1)
                self.assertEqual(out.stdout, "")
                self.assertRegex(out.stderr.strip(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " +
                                 re.escape(FATAL + "unknown flag: " + named) + "$")

    def test_positional_arguments_are_ignored(self):
        for args in (["extra", "--version"], ["--version", "--", "-x"]):
            with self.subTest(args):
                out = subprocess.run([ENGINE_BIN] + args, capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertTrue(out.stdout.startswith("1.2.34 "))

    def test_missing_config_file_is_fatal(self):
        workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        path = os.path.join(workdir, "missing", "engine.yaml")
        e = Engine(["--config", path], workdir=workdir)
        try:
            self.assertEqual(e.wait(30), 1)
            _, err = e.output()
            self.assertIn("Using configuration file path: " + path, err)
            self.assertRegex(err, re.escape(FATAL + "unable to read config file " + path + ": "))
            self.assertRegex(err, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(FATAL))
        finally:
            e.stop()

    def test_default_search_list_uses_first_entry(self):
        # With no file anywhere the first search location is named in the error.
        workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        e = Engine([], workdir=workdir, env={"HOME": workdir, "HOMEBREW_REPOSITORY": workdir})
        try:
            self.assertEqual(e.wait(30), 1)
            _, err = e.output()
            self.assertIn(FATAL + "unable to read config file " + workdir + "/.kestro/engine.yaml",
                          err)
        finally:
            e.stop()

    def test_sections_missing_fail_validation(self):
        cases = {
            "no llm": ("llm:", "llm.models"),
            "no tools": ("tools:", "tools.directors"),
        }
        for name, (section, field) in cases.items():
            with self.subTest(name):
                workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
                text = minimal_config(free_port())
                # Drop the section and everything indented below it.
                lines, skipping = [], False
                for line in text.splitlines():
                    if line.startswith(section):
                        skipping = True
                        continue
                    if skipping and (line.startswith(" ") or not line):
                        continue
                    skipping = False
                    lines.append(line)
                path = os.path.join(workdir, "engine.yaml")
                with open(path, "w") as f:
                    f.write("\n".join(lines) + "\n")
                e = Engine(["--config", path], workdir=workdir)
                try:
                    self.assertEqual(e.wait(30), 1)
                    _, err = e.output()
                    self.assertIn(FATAL + "invalid config file '" + path + "':\n\n", err)
                    self.assertIn("   ✗ " + field + " field ", err)
                    self.assertIn("Please make sure the config file at '" + path +
                                  "' is properly formatted", err)
                finally:
                    e.stop()

    def test_two_storage_sections_refused(self):
        workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        path = os.path.join(workdir, "engine.yaml")
        db = os.path.join(workdir, "engine.db")
        with open(path, "w") as f:
            f.write(minimal_config(free_port(), f"""storage:
  sqlite:
    connection_string: "file:{db}"
  postgres:
    user: nobody
    host: 127.0.0.1
    port: 1
    db: nothing
"""))
        e = Engine(["--config", path], workdir=workdir)
        try:
            self.assertEqual(e.wait(60), 1)
            _, err = e.output()
            self.assertIn(FATAL + "only one storage configuration must be configured at a time",
                          err)
        finally:
            e.stop()


class Running(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        self.port = free_port()
        self.path = os.path.join(self.workdir, "engine.yaml")
        with open(self.path, "w") as f:
            f.write(minimal_config(self.port))
        self.engine = Engine(["--config", self.path], workdir=self.workdir)
        status, body = wait_http(self.port)
        self.assertEqual(status, 200)
        self.assertEqual(body, {"healthy": True})

    def tearDown(self):
        self.engine.stop()

    def write_config(self, text):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.path)

    def test_unknown_route_answers_envelope(self):
        status, body = get(self.port, "/v1/nothing-here")
        self.assertEqual(status, 404)
        self.assertEqual(body, {"name": "route_not_found",
                                "message": "requested route is not found or method is not allowed"})

    def test_reload_on_change_only(self):
        reload_line = "Configuration has been updated. Restarting engine..."
        # Identical bytes (and a mere touch) do nothing.
        self.write_config(minimal_config(self.port))
        os.utime(self.path)
        time.sleep(2.5)
        out, _ = self.engine.output()
        self.assertNotIn(reload_line, out)

        # A broken save warns once and keeps serving.
        self.write_config("api: [unclosed\n")
        self.assertTrue(self.engine.wait_for_output(
            "Failed to create updated provider, reusing previous config", timeout=10))
        time.sleep(2.5)
        out, _ = self.engine.output()
        self.assertEqual(out.count("Failed to create updated provider, reusing previous config"), 1)
        self.assertEqual(get(self.port, "/v1/health")[0], 200)

        # The next good save rebuilds the engine, here on a new port.
        new_port = free_port()
        self.write_config(minimal_config(new_port))
        self.assertTrue(self.engine.wait_for_output(reload_line, timeout=10))
        status, _ = wait_http(new_port)
        self.assertEqual(status, 200)
        self.assertTrue(self.engine.wait_for_output("is starting...", timeout=10, count=2))

    def test_reload_on_the_same_port_keeps_serving(self):
        # What a user does: edit one line of the file, port unchanged, several times in a row.
        for i in range(1, 6):
            with self.subTest(reload=i):
                level = "INFO" if i % 2 else "DEBUG"
                self.write_config(minimal_config(self.port).replace("level: DEBUG",
                                                                    "level: " + level))
                self.assertTrue(self.engine.wait_for_output("is starting...", timeout=20,
                                                            count=i + 1))
                status, body = wait_http(self.port)
                self.assertEqual((status, body), (200, {"healthy": True}))
                self.assertIsNone(self.engine.proc.poll(), self.engine.output()[1][-2000:])
        out, err = self.engine.output()
        self.assertNotIn("Address already in use", out + err)
        self.assertNotIn(FATAL, err)

    def test_signals_end_with_status_zero_while_request_in_flight(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                if sig == signal.SIGINT:
                    self.engine.stop()
                    self.engine = Engine(["--config", self.path], workdir=self.workdir)
                    wait_http(self.port)
                # A request whose body is still arriving.
                slow = socket.create_connection(("127.0.0.1", self.port))
                slow.sendall(b"POST /v1/health HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
                time.sleep(0.2)
                self.engine.signal(sig)
                # The stalled request does not hold the shutdown (wait raises when it does).
                code = self.engine.wait(timeout=10)
                slow.close()
                self.assertEqual(code, 0)
                out, _ = self.engine.output()
                self.assertIn("received signal from os", out)
                self.assertIn("All scheduled tasks have completed.", out)


class StartUp(unittest.TestCase):
    def test_signal_during_start_up_ends_the_process(self):
        # A static worker that accepts connections and never answers holds the start-up.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        held = []
        workdir = tempfile.mkdtemp(prefix="kestro-e2e-")
        path = os.path.join(workdir, "engine.yaml")
        port = free_port()
        with open(path, "w") as f:
            f.write(minimal_config(port).replace(
                """          mock:
            enabled: true""",
                f"""          http:
            uri: http://127.0.0.1:{silent.getsockname()[1]}
            secret: start-up-test-secret"""))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                e = Engine(["--config", path], workdir=workdir)
                try:
                    conn, _ = silent.accept()  # the engine asks the worker for its tools
                    held.append(conn)
                    e.signal(sig)
                    code = e.wait(timeout=10)
                    self.assertNotEqual(code, 0)
                    _, err = e.output()
                    self.assertIn("start-up", err)
                finally:
                    e.stop()
        for conn in held:
            conn.close()
        silent.close()


if __name__ == "__main__":
    unittest.main()
