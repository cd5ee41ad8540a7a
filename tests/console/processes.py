"""The real parts the console's tests run against, each a child process on
loopback with a free port: Debian's mosquitto, the project's simulator
(`talven sim`), the gateway (`talven gateway`) and Debian's prometheus.
Each is waited for when started and stopped when its test is done."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

TALVEN = os.environ.get("TALVEN_COMMAND", "talven")


def need(program):
    path = shutil.which(program)
    if path is None:
        raise RuntimeError(f"{program} is not on PATH: install it (./install-deps)")
    return path


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Child:
    """A child process whose standard error is kept in a file."""

    def __init__(self, name, argv, workdir, env=None):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT, env=env,
                                        stdin=subprocess.DEVNULL)

    def log(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def search(self, pattern):
        match = re.search(pattern, self.log())
        if match is None and self.process.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.process.returncode}:\n{self.log()}")
        return match

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="talven-console-")
        self.children = []

    def file(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, child):
        self.children.append(child)
        return child

    def close(self):
        for child in reversed(self.children):
            child.stop()
        shutil.rmtree(self.path, ignore_errors=True)


def start_mosquitto(work):
    port = free_port()
    config = work.file("mosquitto.conf", f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker = work.start(Child("mosquitto", [need("mosquitto"), "-c", config], work.path))
    wait_for("mosquitto", lambda: _connects("127.0.0.1", port) or broker.search(r"(?!)"))
    return port


def _connects(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def start_simulator(work, port=0):
    sim = work.start(Child("sim", [TALVEN, "sim", "--listen", f"127.0.0.1:{port}"], work.path))
    match = wait_for("the simulator's port", lambda: sim.search(r"tcp:127\.0\.0\.1:(\d+)"))
    sim.port_name = f"tcp:127.0.0.1:{match.group(1)}"
    return sim


def talven(*args):
    """Runs the talven command to completion; its standard output."""
    done = subprocess.run([TALVEN, *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"talven {' '.join(args)}: {done.stderr}")
    return done.stdout


def start_gateway(work, name, config, env=None):
    path = work.file(name + ".toml", config)
    gateway = work.start(Child(name, [TALVEN, "gateway", path], work.path, env=env))
    match = wait_for("the console's address", lambda: gateway.search(r"console: listening on (http://[^ ]+/)"))
    gateway.url = match.group(1)
    return gateway


def get(url, headers=None):
    """(status, body) of a GET."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
    except urllib.error.URLError:
        return 0, ""  # nothing listening yet
