#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: real answers for the receive
path, unit address texts, and requests for the encoder, each file named for
what it holds. The input layouts are described at the top of each target.

Run it again after changing a layout; it replaces the files it writes and
leaves others (seeds added by hand, minimised finds) alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

ELEMENT_BITS = {16: 0, 1: 1, 8: 2, 32: 3, 0: 4, 4: 5, 17: 6, -16: 7}
DEVICE = {"X": 0, "EX": 4, "L": 5, "M": 20, "TP": 8, "TS": 10, "D": 32, "Xbit": 15}


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# The receive path --------------------------------------------------------

READ, WRITE, PROBE, OPEN_UNIT = 0, 1, 2, 3


def receive_header(kind=READ, binary=False, unit_zero_binary=False, second_unit=False, poll=False,
                   send_timer=False, trace=False, data_type=1, device=32, count=1, element_bits=16,
                   address=1, cpu=1, tcp_ip=False):
    flags = kind | binary << 2 | unit_zero_binary << 3 | second_unit << 4 | poll << 5 | send_timer << 6 | trace << 7
    return struct.pack("<BBBhBhB", flags, data_type & 0xFF, device, count, ELEMENT_BITS[element_bits], address,
                       (cpu - 1) | tcp_ip << 7)


def waiting(data):
    """A piece that waits at the port, nothing signalled."""
    data = data.encode() if isinstance(data, str) else data
    out = b""
    while data:
        chunk, data = data[:0x3F], data[0x3F:]
        out += bytes([len(chunk)]) + chunk
    return out


def arrives(data):
    """A piece that arrives and is signalled (in steps of at most 63 bytes)."""
    data = data.encode() if isinstance(data, str) else data
    out = b""
    while data:
        chunk, data = data[:0x3F], data[0x3F:]
        out += bytes([0x40 + len(chunk)]) + chunk
    return out


def event(which, argument=0):
    return bytes([0xC0 | (argument * 8 + which)])


READ_FAILS, TIME_OUT, SEND_TIMER, ANOTHER, CANCEL, FLUSH, SIGNAL, CONNECTED = range(8)

receive = {
    "ascii-word-read-D100": receive_header(count=2, address=100) + arrives("11OK0001ABCD\r\n"),
    "ascii-word-read-in-pieces": receive_header(count=2, address=100) + waiting("11O") + arrives("K0001ABCD\r\n"),
    "ascii-word-read-lower-case": receive_header(count=1) + arrives("11OK00ab\r\n"),
    "ascii-wrong-cpu": receive_header(count=1) + arrives("12OK0001\r\n"),
    "ascii-bad-lead": receive_header(count=1) + arrives("01OK0001\r\n"),
    "ascii-error-answer": receive_header(count=1) + arrives("11ER0200\r\n"),
    "ascii-error-outside-table": receive_header(count=1) + arrives("11ER0700\r\n"),
    "ascii-not-ok": receive_header(count=1) + arrives("11NG\r\n"),
    "ascii-short-frame": receive_header(count=1) + arrives("11\r\nxx"),
    "ascii-cr-at-start": receive_header(count=1) + arrives("\r\n11OK0003\r\n"),
    "ascii-lone-cr": receive_header(count=1) + arrives("11OK\r0004\r\n"),
    "ascii-two-answers": receive_header(count=1) + arrives("11OK0001\r\n11OK0002\r\n"),
    "ascii-bit-read-M": receive_header(data_type=0, device=DEVICE["M"], count=16, element_bits=1, address=0)
    + arrives("11OK1000000000000001\r\n"),
    "ascii-bit-read-short": receive_header(data_type=0, device=DEVICE["M"], count=20, element_bits=1)
    + arrives("11OK10110\r\n"),
    "ascii-sliding-window-L": receive_header(device=DEVICE["L"], count=3) + arrives("11OK80010001\r\n"),
    "ascii-sliding-window-X-34": receive_header(device=DEVICE["X"], count=34, address=0x201)
    + arrives("11OK" + "8001" * 3 + "\r\n"),
    "ascii-word-read-bit-step-row": receive_header(device=DEVICE["Xbit"], count=2, element_bits=1)
    + arrives("11OK00010002\r\n"),
    "ascii-write-ok": receive_header(kind=WRITE, count=2, address=100) + arrives("11OK\r\n"),
    "ascii-write-error": receive_header(kind=WRITE, count=1) + arrives("11ER0400\r\n"),
    "ascii-probe": receive_header(kind=PROBE, cpu=3) + arrives("13OK1234\r\n"),
    "ascii-open-unit": receive_header(kind=OPEN_UNIT, cpu=2) + arrives("12OK0001\r\n"),
    "ascii-overflow": receive_header(count=1) + arrives("A" * 270),
    "ascii-longest-frame": receive_header(count=1) + arrives("11OK" + "0" * 215 + "\r\n"),
    "ascii-read-failure": receive_header(count=1) + event(READ_FAILS, 1) + arrives("11OK0001\r\n"),
    "ascii-late-answer": receive_header(count=1) + event(TIME_OUT) + arrives("11OK0001\r\n"),
    "ascii-second-request": receive_header(count=1) + event(ANOTHER) + arrives("11OK0001\r\n")
    + arrives("11OK0002\r\n"),
    "ascii-cancel-in-flight": receive_header(count=1) + event(CANCEL, 0) + arrives("11OK0001\r\n"),
    "ascii-cancel-queued": receive_header(count=1) + event(ANOTHER) + event(CANCEL, 1) + arrives("11OK0001\r\n"),
    "ascii-flush": receive_header(count=1) + event(ANOTHER) + arrives("11O") + event(FLUSH) + arrives("K0001\r\n"),
    # FLUSH with argument 1 + u is REQ_CLOSE_UNIT on unit u.
    "ascii-close-unit-in-flight": receive_header(count=1) + event(ANOTHER) + event(FLUSH, 1) + arrives("11OK0001\r\n"),
    "ascii-close-other-unit": receive_header(second_unit=True, count=1) + event(FLUSH, 1) + arrives("11OK0001\r\n"),
    "ascii-close-units-not-open": receive_header(count=1) + event(FLUSH, 2) + event(FLUSH, 7) + arrives("11OK0001\r\n"),
    "ascii-open-unit-then-close": receive_header(kind=OPEN_UNIT, cpu=2) + event(FLUSH, 1) + arrives("12OK0001\r\n")
    + event(FLUSH, 1) + event(ANOTHER),
    "binary-close-unit-then-request": receive_header(binary=True, count=1) + event(FLUSH, 1) + event(ANOTHER)
    + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0x00, 0x01])),
    "tcp-close-unit-while-connecting": receive_header(tcp_ip=True, second_unit=True) + event(FLUSH, 1)
    + event(CONNECTED) + event(SIGNAL) + event(FLUSH, 2) + arrives("11OK0001\r\n"),
    "ascii-polled": receive_header(count=2, poll=True) + waiting("11OK00") + event(SIGNAL) + arrives("010002\r\n"),
    "ascii-send-timer-traced": receive_header(count=1, send_timer=True, trace=True) + event(ANOTHER)
    + arrives("11OK0001\r\n") + event(SEND_TIMER) + arrives("11OK0002\r\n"),
    "binary-word-read-D": receive_header(binary=True, count=2, address=100)
    + arrives(bytes([0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD])),
    "binary-header-first": receive_header(binary=True, count=2, address=100)
    + arrives(bytes([0x91, 0x00, 0x00, 0x04])) + arrives(bytes([0x12, 0x34, 0xAB]))
    + arrives(bytes([0xCD, 0xEE, 0xFF])),
    "binary-error": receive_header(binary=True, count=1) + arrives(bytes([0x91, 0x05, 0x00, 0x01, 0x20])),
    "binary-error-outside-table": receive_header(binary=True, count=1)
    + arrives(bytes([0x91, 0x07, 0x00, 0x01, 0x20])),
    "binary-error-without-detail": receive_header(binary=True, count=1) + arrives(bytes([0x91, 0x05, 0x00, 0x00])),
    "binary-bit-clear": receive_header(binary=True, count=1) + arrives(bytes([0x11, 0x00, 0x00, 0x02, 0, 1])),
    "binary-too-short": receive_header(binary=True, count=4) + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0, 1])),
    "binary-longest-frame": receive_header(binary=True, count=127)
    + arrives(bytes([0x91, 0x00, 0x00, 0xFF]) + bytes(range(255))),
    "binary-bit-read": receive_header(binary=True, data_type=0, device=DEVICE["M"], count=20, element_bits=1)
    + arrives(bytes([0x91, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF])),
    "binary-raw-read": receive_header(binary=True, data_type=4, count=3)
    + arrives(bytes([0x91, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6])),
    "binary-other-type": receive_header(binary=True, data_type=7, count=1)
    + arrives(bytes([0x91, 0x00, 0x00, 0x02, 1, 2])),
    "binary-sliding-window-EX": receive_header(binary=True, device=DEVICE["EX"], count=1)
    + arrives(bytes([0x91, 0x00, 0x00, 0x04, 0x80, 0x01, 0x00, 0x01])),
    "binary-write-ok": receive_header(kind=WRITE, binary=True, count=2) + arrives(bytes([0x92, 0x00, 0x00, 0x00])),
    "binary-probe": receive_header(kind=PROBE, binary=True) + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0x00, 0x01])),
    "binary-open-unit": receive_header(kind=OPEN_UNIT, binary=True, cpu=4)
    + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0x00, 0x01])),
    "binary-overflow": receive_header(binary=True, count=1) + event(TIME_OUT) + arrives(bytes([0x91, 0, 0, 0xFF]) * 70),
    "tcp-answer-before-connection": receive_header(tcp_ip=True) + arrives("11OK0001\r\n") + arrives("11OK0002\r\n"),
    "tcp-connected": receive_header(tcp_ip=True, binary=True) + event(CONNECTED) + event(SIGNAL)
    + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0x00, 0x01])),
    "tcp-connection-wait-ends": receive_header(tcp_ip=True, kind=WRITE) + event(CANCEL, 1) + arrives("11OK\r\n"),
    "mixed-binary-port-ascii-unit": receive_header(second_unit=True, unit_zero_binary=True, count=1)
    + arrives("11OK0001\r\n"),
    "mixed-ascii-port-binary-unit": receive_header(binary=True, second_unit=True, count=1)
    + arrives(bytes([0x91, 0x00, 0x00, 0x02, 0x0D, 0x0A]) + b"\r\n"),
}

# The unit address text ----------------------------------------------------

unit_texts = [
    "-C1", "PLC2 -C2 -F0", "-F0 -c0x3", "-C02", "-C0b100", "-C5", "-F0", "-C0", "-C1 -F", "-C1 -F2",
    "-C3-F0", "-c4 -f1", "-C1-C2", "-C-C2", "-C-c-C3", "-C-2", "-C1 -F0b1", "-C1 -F0b2", "-C1a", "-C 1",
    "-C0o3", "-C0x", "-C0o9", "-C08", "-F1-F0 -C4", "-C1 -F-F0", "-C0XfFfFfFfFf", "-C4294967297", "", "-",
]

# The simulator's frame parser -------------------------------------------

ERROR_EVERY_3, WRONG_CPU_EVERY_2, GARBAGE_EVERY_4, GARBAGE_ONLY, DROP_EVERY_5, DISCONNECT = 1, 2, 4, 8, 16, 32
AFTER, INSTEAD, MID = 0, 1, 2


def sim_input(stream, faults=0, pieces=(255, 255, 255, 255), mode=AFTER):
    """The faults byte, four piece sizes (each 1 + the byte), then what the client sends."""
    stream = stream.encode("latin-1") if isinstance(stream, str) else stream
    return bytes([faults | mode << 6]) + bytes(pieces) + stream


def binary_frame(command, cpu, device, address, count, data=b""):
    body = struct.pack(">HIH", device, address, count) + data
    return struct.pack(">BBH", command, cpu, len(body)) + body


ASCII_MIX = ("01WRDD00100,02\r\n01WWRD00100,02,1234ABCD\r\n01BRDM00000,016\r\n"
             "02BWRM00005,003,101\r\n01WRDX00101,01\r\n")
BINARY_MIX = (binary_frame(0x11, 1, 0x0020, 100, 2) + binary_frame(0x12, 1, 0x0020, 100, 2, b"\x12\x34\xab\xcd")
              + binary_frame(0x02, 3, 0x0014, 5, 3, b"\x01\x00\x01") + binary_frame(0x11, 4, 0x0000, 101, 1))

sim_session = {
    "ascii-frames": sim_input(ASCII_MIX),
    "ascii-frames-byte-by-byte": sim_input(ASCII_MIX, pieces=(0, 0, 0, 0)),
    "ascii-frames-in-odd-pieces": sim_input(ASCII_MIX, pieces=(2, 6, 12, 40)),
    "ascii-errors": sim_input("01XYZD00100,01\r\n01WRDQ00100,01\r\n01WRDD0010,01\r\n01WRDD00100,99\r\n"
                              "01WRDD65535,02\r\n01WWRD00000,01,12g4\r\n01BWRM00000,002,12\r\n"
                              "01WRDD00100,01x\r\n01WRDD00000\r\n01BRDD00000,001\r\n"),
    "ascii-longest-frames": sim_input("01BRDM00000,999\r\n01BWRM00000,999," + "10" * 499 + "1\r\n"
                                      "01WRDD00000,99\r\n"),
    "ascii-overlong-then-a-frame": sim_input("01WRDD" + "0" * 1100 + "\r\n01WRDD00001,01\r\n", pieces=(255,) * 4),
    "ascii-other-cpus-and-noise": sim_input("\x00\xffxx05WRDD00001,01\r\n0AWRDD00001,01\r\n\r\n04WRDD00001,01\r\n"),
    "binary-frames": sim_input(BINARY_MIX),
    "binary-frames-in-pieces": sim_input(BINARY_MIX, pieces=(3, 0, 10, 1)),
    "binary-errors": sim_input(binary_frame(0x11, 1, 0x0099, 0, 1) + binary_frame(0x12, 1, 0x0020, 0, 2, b"\x00")
                               + binary_frame(0x02, 1, 0x0014, 0, 2, b"\x01\x02")
                               + binary_frame(0x11, 1, 0x0020, 65535, 2) + binary_frame(0x11, 1, 0x0020, 0, 128)
                               + binary_frame(0x12, 1, 0x000A, 0, 1, b"\x00\x01")
                               + binary_frame(0x12, 1, 0x0008, 0, 1, b"\x80\x00")
                               + bytes([0x11, 0x01, 0x00, 0x02, 0x00, 0x20])),
    "binary-length-beyond-any-command": sim_input(bytes([0x11, 0x01, 0xFF, 0xFF]) + binary_frame(0x11, 2, 0x0020, 7, 1)),
    "mixed-framings": sim_input(ASCII_MIX.encode() + BINARY_MIX + ASCII_MIX.encode(), pieces=(7, 7, 7, 7)),
    "faults-error-wrong-cpu-garbage-drop": sim_input(ASCII_MIX * 3, ERROR_EVERY_3 | WRONG_CPU_EVERY_2
                                                     | GARBAGE_EVERY_4 | DROP_EVERY_5, (4, 9, 1, 30)),
    "faults-garbage-only": sim_input(BINARY_MIX * 2, GARBAGE_EVERY_4 | GARBAGE_ONLY),
}
for mode, name in ((AFTER, "after"), (INSTEAD, "instead"), (MID, "mid")):
    # Disconnect at frame 1 + 2: the third.
    sim_session["disconnect-" + name] = bytes([DISCONNECT | mode << 6, 2, 5, 5, 5]) + ASCII_MIX.encode() + BINARY_MIX

# The encoder ----------------------------------------------------------------


def encoder_request(kind=READ, binary=False, cpu=1, data_type=1, device=32, count=1, address=0, element_bits=16,
                    data=b""):
    return struct.pack("<BBBBhiB", kind | binary << 2, cpu - 1, data_type & 0xFF, device % 40 if device >= 0 else 39,
                       count, address, ELEMENT_BITS[element_bits]) + data


def words(*values):
    return b"".join(struct.pack("<H", v) for v in values)


encoder = {}
for binary in (False, True):
    framing = "binary" if binary else "ascii"
    encoder.update({
        framing + "-word-read-D100": encoder_request(binary=binary, count=2, address=100),
        framing + "-word-write-D100": encoder_request(WRITE, binary, count=2, address=100,
                                                      data=words(0x1234, 0xABCD)),
        framing + "-bit-read-M": encoder_request(binary=binary, cpu=2, data_type=0, device=DEVICE["M"], count=32,
                                                 element_bits=1),
        framing + "-bit-write-M9": encoder_request(WRITE, binary, data_type=0, device=DEVICE["M"], count=3,
                                                   address=9, data=bytes([0x05])),
        framing + "-bit-write-10": encoder_request(WRITE, binary, data_type=0, device=DEVICE["M"], count=10,
                                                   data=bytes([0xA5, 0x03])),
        framing + "-word-read-X-converted": encoder_request(binary=binary, device=DEVICE["X"], count=20,
                                                            address=0x201),
        framing + "-word-read-EX": encoder_request(binary=binary, device=DEVICE["EX"], count=20, address=100),
        framing + "-probe": encoder_request(PROBE, binary),
        framing + "-raw-read": encoder_request(binary=binary, data_type=4, count=2),
        framing + "-write-TS": encoder_request(WRITE, binary, device=DEVICE["TS"], address=5, data=words(0xFFFF)),
        framing + "-write-TP-negative": encoder_request(WRITE, binary, device=DEVICE["TP"], count=2,
                                                        data=words(5, 0x8000)),
        framing + "-empty-write": encoder_request(WRITE, binary, count=0),
        framing + "-longest-write": encoder_request(WRITE, binary, count=63 if not binary else 127,
                                                    data=bytes(range(256))),
        framing + "-bit-read-word-area": encoder_request(binary=binary, data_type=0, device=DEVICE["D"], count=16,
                                                         address=1600, element_bits=1),
        framing + "-bit-step-row-read": encoder_request(binary=binary, data_type=0, device=DEVICE["Xbit"],
                                                        count=16, address=1023, element_bits=1),
    })

if __name__ == "__main__":
    for name, data in receive.items():
        write("receive", name, data)
    for number, text in enumerate(unit_texts):
        write("unit_address", "text-%02d" % number, text.encode())
    for name, data in sim_session.items():
        write("sim_session", name, data)
    for name, data in encoder.items():
        write("encoder", name, data)
