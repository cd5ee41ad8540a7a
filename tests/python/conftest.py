"""Fixtures: `talven sim` processes on 127.0.0.1, and the package itself."""

import os
import shutil
import subprocess
import threading

import pytest

import talven


def _talven_command() -> str:
    command = os.environ.get("TALVEN_COMMAND") or shutil.which("talven")
    if not command:
        pytest.fail("set TALVEN_COMMAND to the talven command (the build's tools/talven)")
    return command


@pytest.fixture
def simulator():
    """start(*faults) -> "tcp:127.0.0.1:PORT" of a new `talven sim` with
    those fault flags; every one started is stopped at the end."""
    started = []

    def start(*faults: str) -> str:
        process = subprocess.Popen([_talven_command(), "sim", "--listen", "127.0.0.1:0", *faults],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(process)
        first_line = []
        reader = threading.Thread(target=lambda: first_line.append(process.stdout.readline()))
        reader.start()
        reader.join(10)
        if not first_line or not first_line[0].startswith("tcp:"):
            process.kill()
            pytest.fail(f"talven sim did not start: {first_line} {process.stderr.read() if process.poll() else ''}")
        return first_line[0].split()[0]

    yield start
    for process in started:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def host():
    """A Host for the test, closed at its end (one lives at a time)."""
    with talven.Host() as made:
        yield made
