#!/usr/bin/env python3
"""Captures of real traffic decoded by tshark with dissector/talven.lua.

The talven command runs against `talven sim` (TCP on 127.0.0.1 and a pty)
with --capture; tshark decodes the files and the fields are compared with
what the command sent and the simulator held. A loopback capture taken with
tcpdump checks the reassembly of frames split over TCP segments and of
several frames in one segment.

    capture_test.py --talven PATH --dissector PATH [unittest arguments]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TALVEN = None
DISSECTOR = None

MEMORY = """\
1 D 100 0x1234 7 0xFFFF
1 M 1 1 0 1 1
2 D 100 0x00AB 0x8000
"""

FIELDS = [
    "frame.number", "talven.kind", "talven.framing", "talven.cpu", "talven.command", "talven.area",
    "talven.device_code", "talven.address", "talven.count", "talven.word", "talven.bit", "talven.bits", "talven.status",
    "talven.endcode", "talven.detail", "talven.request_in", "talven.response_in", "talven.time",
    "talven.piece", "talven.line", "_ws.expert.message",
]


def tshark(*arguments):
    result = subprocess.run(["tshark", "-X", "lua_script:" + DISSECTOR, *arguments],
                            capture_output=True, text=True, timeout=60)
    errors = [line for line in result.stderr.splitlines() if "dangerous" not in line]
    if result.returncode != 0 or any("Lua" in line for line in errors):
        raise AssertionError("tshark %s failed:\n%s" % (" ".join(arguments), "\n".join(errors)))
    return result.stdout


def decoded_frames(capture, *options):
    """One dict per packet holding a TALVEN frame: field -> list of values."""
    out = tshark("-2", "-r", capture, *options, "-Y", "talven.kind", "-T", "fields",
                 "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|",
                 *sum((["-e", f] for f in FIELDS), []))
    frames = []
    for line in out.splitlines():
        values = line.split("\t")
        frames.append({f: (v.split("|") if v else []) for f, v in zip(FIELDS, values)})
    return frames


def numbers(values):
    return [int(v, 0) for v in values]


def one(frame, field):
    values = frame[field]
    assert len(values) == 1, "%s: %r in frame %s" % (field, values, frame["frame.number"])
    return values[0]


class Simulator:
    """`talven sim` on 127.0.0.1 and a pty, with the given fault flags."""

    def __init__(self, directory, faults=()):
        memory = os.path.join(directory, "memory.txt")
        with open(memory, "w") as f:
            f.write(MEMORY)
        self.process = subprocess.Popen([TALVEN, "sim", "--listen", "127.0.0.1:0", "--pty", "--memory", memory,
                                         *faults], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        names = self.process.stdout.readline().split()
        if not names:
            raise AssertionError("talven sim did not start: " + self.process.stderr.read())
        self.tcp = next(n for n in names if n.startswith("tcp:"))
        self.pty = next(n for n in names if n.startswith("serial:"))

    def line(self, kind):
        return self.tcp if kind == "tcp" else self.pty

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


def run_talven(port, unit, capture, arguments, timeout_ms=2000, extra=()):
    result = subprocess.run([TALVEN, "--port", port, "--unit", unit, "--timeout", str(timeout_ms),
                             "--capture", capture, *extra, *arguments], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stderr


# What each request should decode to; the answer follows each request.
PROBE_ASCII = {"talven.command": ["word read"], "talven.area": ["D"], "talven.address": ["1"], "talven.count": ["1"]}
PROBE_BINARY = {"talven.command": ["read"], "talven.device_code": ["0x0004"], "talven.address": ["1"],
                "talven.count": ["1"]}

CASES = [
    # name, line, unit, simulator faults, command, exit code, [(request, answer), ...]
    ("ASCII word read", "tcp", "-C1", [], ["read", "D100", "3"], 0, [
        (PROBE_ASCII, {"talven.endcode": ["0x00"], "words": [0]}),
        ({"talven.cpu": ["1"], "talven.command": ["word read"], "talven.area": ["D"], "talven.address": ["100"],
          "talven.count": ["3"]}, {"talven.status": ["OK"], "talven.endcode": ["0x00"], "words": [0x1234, 7, 0xFFFF]}),
    ]),
    ("binary word write, CPU 2", "pty", "-C2 -F0", [], ["write", "D200", "5", "-2"], 0, [
        (dict(PROBE_BINARY, **{"talven.cpu": ["2"]}), {"words": [0]}),
        ({"talven.cpu": ["2"], "talven.command": ["word write"], "talven.area": ["D"], "talven.address": ["200"],
          "talven.count": ["2"], "words": [5, 0xFFFE]}, {"talven.endcode": ["0x00"], "words": []}),
    ]),
    ("ASCII bit write", "pty", "-C1", [], ["write", "M5", "1", "0", "1"], 0, [
        (PROBE_ASCII, {"words": [0]}),
        ({"talven.command": ["bit write"], "talven.area": ["M"], "talven.address": ["6"], "talven.count": ["3"],
          "bits": [1, 0, 1]}, {"talven.status": ["OK"], "words": [], "bits": []}),
    ]),
    ("ASCII bit read", "tcp", "-C1", [], ["read", "M0", "16"], 0, [
        (PROBE_ASCII, {"words": [0]}),
        ({"talven.command": ["bit read"], "talven.area": ["M"], "talven.address": ["1"], "talven.count": ["16"]},
         {"bits": [1, 0, 1, 1] + [0] * 12}),
    ]),
    ("binary bit read", "tcp", "-C1 -F0", [], ["read", "M0", "16"], 0, [
        (PROBE_BINARY, {"words": [0]}),
        ({"talven.command": ["read"], "talven.area": ["M"], "talven.device_code": ["0x000d"],
          "talven.address": ["0"], "talven.count": ["2"]},
         {"words": [0x001A, 0x0000], "talven.bits": ["0101100000000000", "0000000000000000"]}),
    ]),
    ("ASCII controller error", "tcp", "-C1", ["--error-at", "2", "--error-code", "03", "--error-detail", "01"],
     ["read", "D100", "2"], 5, [
        (PROBE_ASCII, {"words": [0]}),
        ({"talven.address": ["100"], "talven.count": ["2"]},
         {"talven.status": ["ER"], "talven.endcode": ["0x03"], "talven.detail": ["0x01"],
          "expert": "The controller answered an error"}),
    ]),
    ("binary controller error", "pty", "-C2 -F0", ["--error-at", "2", "--error-code", "02"],
     ["read", "D100", "2"], 5, [
        (dict(PROBE_BINARY, **{"talven.cpu": ["2"]}), {"words": [0]}),
        ({"talven.address": ["100"], "talven.count": ["2"]},
         {"talven.endcode": ["0x02"], "talven.detail": ["0x00"], "words": []}),
    ]),
    ("ASCII answer in three pieces", "pty", "-C1", ["--split-at", "2", "--split-pieces", "3", "--split-pause", "20"],
     ["read", "D100", "3"], 0, [
        (PROBE_ASCII, {"words": [0]}),
        ({"talven.address": ["100"], "talven.count": ["3"]}, {"words": [0x1234, 7, 0xFFFF], "pieces": 2}),
    ]),
    ("garbage before the answer", "tcp", "-C1", ["--garbage-at", "2"], ["read", "D100", "2"], 6, [
        (PROBE_ASCII, {"words": [0]}),
        ({"talven.address": ["100"], "talven.count": ["2"]},
         {"words": [0x1234, 7], "expert": "Bytes that start no frame"}),
    ]),
    ("binary answer in three pieces", "tcp", "-C2 -F0", ["--split-at", "2", "--split-pieces", "3",
                                                         "--split-pause", "20"],
     ["read", "D100", "2"], 0, [
        (dict(PROBE_BINARY, **{"talven.cpu": ["2"]}), {"words": [0]}),
        ({"talven.cpu": ["2"], "talven.address": ["100"], "talven.count": ["2"]},
         {"words": [0x00AB, 0x8000], "pieces": 2}),
    ]),
]


class TalvenCaptures(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="talven-dissector-")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def capture_of(self, name, kind, unit, faults, arguments, extra=(), timeout_ms=2000):
        simulator = Simulator(self.directory, faults)
        capture = os.path.join(self.directory, name.replace(" ", "_") + ".pcapng")
        try:
            code, errors = run_talven(simulator.line(kind), unit, capture, arguments, timeout_ms, extra)
        finally:
            simulator.stop()
        return simulator.line(kind), capture, code, errors

    def check_frame(self, frame, expected, line):
        self.assertEqual(one(frame, "talven.line"), line)
        for field, value in expected.items():
            if field == "words":
                self.assertEqual(numbers(frame["talven.word"]), value, "words")
            elif field == "bits":
                self.assertEqual(numbers(frame["talven.bit"]), value, "bits")
            elif field == "pieces":
                # A loaded machine may read two pieces in one go.
                self.assertGreaterEqual(len(frame["talven.piece"]), value, "pieces")
            elif field == "expert":
                self.assertIn(value, frame["_ws.expert.message"])
            else:
                self.assertEqual(frame[field], value, field)

    def test_commands_and_answers(self):
        for name, kind, unit, faults, arguments, exit_code, exchanges in CASES:
            with self.subTest(name):
                line, capture, code, errors = self.capture_of(name, kind, unit, faults, arguments)
                self.assertEqual(code, exit_code, errors)
                frames = decoded_frames(capture)
                self.assertEqual([f["talven.kind"] for f in frames], [["command"], ["answer"]] * len(exchanges))
                framing = "ASCII" if "-F0" not in unit else "binary"
                for (request, answer), (sent, answered) in zip(exchanges, zip(frames[::2], frames[1::2])):
                    self.assertEqual(one(sent, "talven.framing"), framing)
                    self.check_frame(sent, request, line)
                    self.check_frame(answered, answer, line)
                    # Pairing both ways, and a round-trip time.
                    self.assertEqual(one(answered, "talven.request_in"), one(sent, "frame.number"))
                    self.assertEqual(one(sent, "talven.response_in"), one(answered, "frame.number"))
                    self.assertGreater(float(one(answered, "talven.time")), 0)

    def test_time_out_leaves_the_request_unanswered(self):
        line, capture, code, errors = self.capture_of(
            "time-out", "pty", "-C1", ["--drop-at", "2"], ["read", "D100", "2"], timeout_ms=300)
        self.assertEqual(code, 4, errors)
        frames = decoded_frames(capture)
        self.assertEqual([one(f, "talven.kind") for f in frames], ["command", "answer", "command"])
        dropped = frames[2]
        self.assertEqual((one(dropped, "talven.address"), one(dropped, "talven.count")), ("100", "2"))
        self.assertIn("No answer in the capture", dropped["_ws.expert.message"])
        self.assertEqual(dropped["talven.response_in"], [])

    def test_json_output_pairs_the_answer(self):
        line, capture, code, errors = self.capture_of("json", "pty", "-C1", [], ["read", "D101", "2"])
        self.assertEqual(code, 0, errors)
        packets = json.loads(tshark("-2", "-r", capture, "-Y", "talven.kind", "-T", "json", "--no-duplicate-keys"))
        layers = [p["_source"]["layers"]["talven"] for p in packets]
        request, answer = layers[2], layers[3]
        self.assertEqual((request["talven.area"], request["talven.address"], request["talven.count"]), ("D", "101", "2"))
        self.assertEqual(answer["talven.request_in"], packets[2]["_source"]["layers"]["frame"]["frame.number"])
        words = answer["talven.data_tree"]["talven.word"]
        self.assertEqual(numbers(words), [7, 0xFFFF])

    def test_capture_rotates_at_its_limit(self):
        limit, kept = 4096, 2
        line, capture, code, errors = self.capture_of(
            "rotation", "tcp", "-C1", [], ["poll", "D100:2", "--cycles", "120", "--interval", "1"],
            extra=["--capture-limit", str(limit), "--capture-files", str(kept)])
        self.assertEqual(code, 0, errors)
        base = capture[:-len(".pcapng")]
        files = [capture] + ["%s.%d.pcapng" % (base, n) for n in range(1, kept + 1)]
        self.assertFalse(os.path.exists("%s.%d.pcapng" % (base, kept + 1)))
        for path in files:
            self.assertLessEqual(os.path.getsize(path), limit, path)
            # Each file stands alone: its own header and line description.
            frames = decoded_frames(path)
            self.assertGreater(len(frames), 10 if path != capture else 0, path)
            self.assertEqual({one(f, "talven.line") for f in frames}, {line})
            for frame in frames:
                if one(frame, "talven.kind") == "answer" and frame["talven.request_in"]:
                    self.assertEqual(numbers(frame["talven.word"]), [0x1234, 7])


def pcapng_of(line, records):
    """A capture file as the runtime writes it: (direction, bytes) records."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    def option(code, value):
        return struct.pack("<HH", code, len(value)) + value + b"\0" * (-len(value) % 4)

    name = line.encode()
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + option(0, b""))
    out += block(1, struct.pack("<HHI", 147, 0, 0) + option(2, name) + option(0, b""))
    for n, (direction, data) in enumerate(records):
        payload = bytes([4 + len(name), direction, 1, len(name)]) + name + data
        out += block(6, struct.pack("<IIIII", 0, 0, 1000 * (n + 1), len(payload), len(payload)) + payload)
    return out


WRITTEN, READ = 0, 1

# Frames no controller or driver of ours sends; record by record, the
# expert messages each must raise (and what else must hold).
MALFORMED = [
    ((WRITTEN, b"01WRDD00100,02\r\n"), [], {"talven.address": ["100"]}),
    ((READ, b"11OK12G40007\r\n"), ["Bad hex digit in a word"], {"words": [7]}),
    ((WRITTEN, b"01WRDD00100,02"), ["Frame ends without CR LF"], {}),
    ((READ, b"11OK0000\r\n"), ["Answer with no request"], {}),
    ((WRITTEN, b"01WWRD00100,02,1234\r\n"), ["Words do not match the count"], {"words": [0x1234]}),
    ((READ, b"11ER01\r\n"), ["Error code and detail missing"], {}),
    ((WRITTEN, bytes.fromhex("110100080004000000640002")), ["No answer before the next request"],
     {"talven.address": ["100"]}),
    ((READ, bytes.fromhex("910000041234")), ["Length field past the data"], {}),
    ((WRITTEN, b"01BWRM00001,003,1x1\r\n"), ["Bad bit: neither 0 nor 1"], {"bits": [1, 1]}),
    ((READ, b"12OK\r\n"), ["Answer names another CPU than its request"], {}),
    ((WRITTEN, bytes.fromhex("1101ffff")), ["Length field longer than any frame"], {}),
]


class MalformedFrames(unittest.TestCase):
    def test_each_fault_is_flagged(self):
        directory = tempfile.mkdtemp(prefix="talven-malformed-")
        self.addCleanup(shutil.rmtree, directory, True)
        capture = os.path.join(directory, "malformed.pcapng")
        with open(capture, "wb") as f:
            f.write(pcapng_of("serial:/dev/ttyS0", [record for record, _, _ in MALFORMED]))
        out = tshark("-2", "-r", capture, "-T", "fields", "-E", "separator=\t", "-E", "aggregator=|",
                     "-e", "frame.number", "-e", "_ws.expert.message", "-e", "talven.word", "-e", "talven.bit",
                     "-e", "talven.address")
        rows = {int(r.split("\t")[0]): r.split("\t") for r in out.splitlines()}
        for number, ((direction, data), messages, other) in enumerate(MALFORMED, start=1):
            with self.subTest(data=data):
                _, expert, words, bits, address = rows[number]
                self.assertEqual(sorted(m for m in expert.split("|") if m and m != "No answer in the capture"),
                                 sorted(messages))
                for field, value in other.items():
                    if field == "words":
                        self.assertEqual(numbers(words.split("|")), value)
                    elif field == "bits":
                        self.assertEqual(numbers(bits.split("|")), value)
                    else:
                        self.assertEqual(address.split("|"), value)


def wait_for_text(stream, text, seconds):
    deadline = time.monotonic() + seconds
    seen = ""
    while time.monotonic() < deadline:
        line = stream.readline()
        seen += line
        if text in line:
            return seen
    raise AssertionError("no %r in: %s" % (text, seen))


class LoopbackTcp(unittest.TestCase):
    """Real segments on lo: frames split over segments and sharing one."""

    def test_reassembly_of_real_segments(self):
        directory = tempfile.mkdtemp(prefix="talven-loopback-")
        self.addCleanup(shutil.rmtree, directory, True)
        simulator = Simulator(directory, ["--split-at", "3", "--split-pieces", "3", "--split-pause", "20",
                                          "--drop-at", "4"])
        self.addCleanup(simulator.stop)
        port = int(simulator.tcp.rsplit(":", 1)[1])
        capture = os.path.join(directory, "lo.pcap")
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "--immediate-mode", "-U", "-n", "-w", capture, "tcp", "port", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            first = wait_for_text(dump.stderr, "listening on", 10)
        except AssertionError as why:
            dump.kill()
            dump.communicate()
            if "ermission" in str(why) or "not permitted" in str(why):
                self.skipTest("no permission to capture on lo: " + str(why))
            raise
        try:
            time.sleep(0.3)
            with socket.create_connection(("127.0.0.1", port)) as client:
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                # Two ASCII commands in one segment.
                client.sendall(b"01WRDD00100,02\r\n01WRDD00102,01\r\n")
                self.assertEqual(receive_lines(client, 2), [b"11OK12340007", b"11OKFFFF"])
                # A binary command in two segments; its answer comes in three.
                client.sendall(bytes.fromhex("110100080004"))
                time.sleep(0.05)
                client.sendall(bytes.fromhex("000000640002"))
                answer = receive_exactly(client, 8)
                self.assertEqual(answer, bytes.fromhex("9100000412340007"))
                # A command left unanswered, then one that is answered.
                client.sendall(b"01WRDD00101,01\r\n")
                time.sleep(0.1)
                client.sendall(b"01WRDD00102,01\r\n")
                self.assertEqual(receive_lines(client, 1), [b"11OKFFFF"])
            time.sleep(0.2)
        finally:
            dump.send_signal(signal.SIGINT)
            dump.communicate(timeout=10)

        for option in (["-d", "tcp.port==%d,talven" % port], ["-o", "talven.tcp_port:%d" % port]):
            with self.subTest(option[0]):
                frames = decoded_frames(capture, *option)
                # Both coalesced commands in one packet.
                both = frames[0]
                self.assertEqual(both["talven.kind"], ["command", "command"])
                self.assertEqual(both["talven.address"], ["100", "102"])
                self.assertEqual(both["talven.count"], ["2", "1"])
                binary = [f for f in frames if f["talven.framing"] == ["binary"]]
                self.assertEqual([one(f, "talven.kind") for f in binary], ["command", "answer"])
                command, answer = binary
                self.assertEqual((one(command, "talven.address"), one(command, "talven.count")), ("100", "2"))
                self.assertEqual(numbers(answer["talven.word"]), [0x1234, 7])
                self.assertEqual(one(answer, "talven.request_in"), one(command, "frame.number"))
                dropped, retried, last = frames[-3:]
                self.assertEqual([one(f, "talven.address") for f in (dropped, retried)], ["101", "102"])
                self.assertIn("No answer before the next request", dropped["_ws.expert.message"])
                self.assertEqual(one(last, "talven.request_in"), one(retried, "frame.number"))
                self.assertEqual(numbers(last["talven.word"]), [0xFFFF])


def receive_lines(client, count):
    data = b""
    client.settimeout(5)
    while data.count(b"\r\n") < count:
        chunk = client.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n")[:count]


def receive_exactly(client, size):
    data = b""
    client.settimeout(5)
    while len(data) < size:
        chunk = client.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    global TALVEN, DISSECTOR
    parser = argparse.ArgumentParser()
    parser.add_argument("--talven", required=True)
    parser.add_argument("--dissector", required=True)
    options, rest = parser.parse_known_args()
    TALVEN, DISSECTOR = options.talven, options.dissector
    for program in ("tshark", "tcpdump"):
        if not shutil.which(program):
            print("%s is not on PATH (Debian package %s; ./install-deps installs it)" % (program, program))
            return 1
    return 0 if unittest.main(argv=[sys.argv[0], *rest], exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
