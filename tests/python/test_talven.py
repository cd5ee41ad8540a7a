"""The Python package against `talven sim`, through the C API and the driver."""

import os
import subprocess
import sys
import threading

import pytest

import talven
from talven import errors

D = 32          # device row of "D" (words)
M_BITS = 20     # bit row of "M"
M_WORDS = 6     # word row of "M": 16 bits from the address up

FRAMINGS = [pytest.param("-C1 -F1", id="ascii"), pytest.param("-C1 -F0", id="binary")]


@pytest.mark.parametrize("unit_address", FRAMINGS)
def test_reads_and_writes_word_and_bit_areas(simulator, host, unit_address):
    with host.open_line(simulator()) as line, line.open_unit(unit_address) as unit:
        unit.write("D200", [1, -2, 0xABCD, 0])
        assert unit.read("D200", 4) == [1, 0xFFFE, 0xABCD, 0]
        assert unit.read_device(D, 200, 4) == [1, 0xFFFE, 0xABCD, 0]
        assert unit.read("D200.0", 2) == [True, False]

        unit.write("M10", [True, False, True, True, False])
        bits = unit.read("M10:5")
        assert bits == [True, False, True, True, False]
        assert all(isinstance(bit, bool) for bit in bits)
        assert unit.read_device(M_BITS, 10, 5, bits=True) == bits
        # The same bits through the word row, first bit least significant.
        # Bit access counts from 1 on the wire, word access from 0: word
        # element 11 starts with bit element 10.
        assert unit.read_device(M_WORDS, 11, 1) == [0b01101]

        # Longer than one request in either framing.
        ramp = list(range(1000, 1300))
        unit.write("D500", ramp)
        assert unit.read("D500", 300) == ramp


def test_time_out_raises_with_its_status(simulator):
    # Frame 1 is the unit's probe; every second frame gets no answer.
    port = simulator("--drop-every", "2")
    with talven.Host(response_timeout=0.5) as host, host.open_line(port) as line, line.open_unit("-C1") as unit:
        with pytest.raises(talven.TalvenError) as own:
            unit.read_device(D, 100, 2, timeout=0.2)
        assert unit.read("D100", 2) == [0, 0]
        with pytest.raises(talven.TalvenError) as drivers:
            unit.read("D100", 2)
        assert (own.value.status, own.value.host_status, own.value.error) == (errors.E_TIMEOUT, 0, 0)
        assert (drivers.value.status, drivers.value.host_status, drivers.value.error) == (
            errors.E_TIMEOUT, 0x2008, 20)
        assert "time-out" in str(own.value) and "internal error 0x14" in str(drivers.value)
        # The line goes on working.
        assert unit.read("D100", 2) == [0, 0]


def test_driver_error_carries_internal_error_and_text(simulator, host):
    with host.open_line(simulator()) as line, line.open_unit("-C1") as unit:
        with pytest.raises(talven.TalvenError) as raised:
            unit.read_device(99, 0, 1)  # no such device row
        assert (raised.value.status, raised.value.host_status, raised.value.error) == (errors.E_REFUSED, 0x2008, 25)
        assert "no such device row" in raised.value.text and "0x19" in raised.value.text
        with pytest.raises(talven.TalvenError) as raised:
            unit.read("Q5")
        assert raised.value.status == errors.E_ADDRESS
        with pytest.raises(talven.TalvenError) as raised:
            line.open_unit("-C9")
        assert (raised.value.status, raised.value.error) == (errors.E_UNIT, 0x200004)


def test_async_read_completes_through_its_callback(simulator, host):
    with host.open_line(simulator()) as line, line.open_unit("-C1 -F0") as unit:
        unit.write("D300", [7, 8, 9])
        chained = []
        done = threading.Event()

        def on_first(future):
            # Submitting from the completion is allowed; waiting is not.
            chained.append(unit.read_async("D301", 2))
            chained[0].add_done_callback(lambda _: done.set())

        first = unit.read_async("D300", 3)
        first.add_done_callback(on_first)
        assert first.result(5) == [7, 8, 9]
        assert done.wait(5)
        assert chained[0].result() == [8, 9]

        written = unit.write_async("D302", [42])
        assert written.result(5) is None
        assert unit.read("D302") == [42]
        bits = unit.write_device_async(M_BITS, 3, [True, True], bits=True)
        assert bits.result(5) is None
        assert unit.read_device_async(M_BITS, 2, 4, bits=True).result(5) == [False, True, True, False]


def test_cancel_takes_back_only_that_request(simulator, host):
    # The first read after the probe is answered 1.5 s late.
    port = simulator("--delay", "1500", "--delay-at", "2")
    with host.open_line(port) as line, line.open_unit("-C1") as unit:
        in_flight = unit.read_async("D100")
        queued = unit.read_async("D101")
        assert queued.cancel()
        assert queued.cancelled()
        assert in_flight.result(5) == [0]
        assert not in_flight.cancel()  # ended: nothing to take back
        assert line.statistics()["requests"] == 2  # probe and the first read: the cancelled one never went out


def test_with_block_closes_everything(simulator):
    port = simulator("--delay", "2000", "--delay-at", "2")
    with talven.Host() as host:
        with host.open_line(port) as line:
            unit = line.open_unit("-C1")
            pending = unit.read_async("D100")
    assert host.closed and line.closed and unit.closed
    with pytest.raises(talven.TalvenError) as raised:
        pending.result(5)
    assert raised.value.status == errors.E_WITHDRAWN
    with pytest.raises(talven.TalvenError) as raised:
        unit.read("D100")
    assert raised.value.status == errors.E_CLOSED
    # The host is gone: another may start.
    with talven.Host() as again, again.open_line(simulator()) as line, line.open_unit("-C1") as unit:
        assert unit.read("D100") == [0]


def test_exit_with_requests_pending_closes_everything_first(simulator):
    # Nothing closed, a read waiting for its late answer: the interpreter's
    # exit closes the host before Python is gone.
    script = (
        "import talven\n"
        "host = talven.Host()\n"
        f"unit = host.open_line({simulator('--delay', '3000', '--delay-at', '2')!r}).open_unit('-C1')\n"
        "pending = unit.read_async('D100')\n"
        "pending.add_done_callback(lambda f: print('ended', f.exception().status, flush=True))\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"ended {errors.E_WITHDRAWN}\n"


def test_threads_read_at_once(simulator, host):
    with host.open_line(simulator()) as line, line.open_unit("-C1") as unit:
        unit.write("D400", [11, 22, 33, 44])
        before = line.statistics()["requests"]
        failures = []

        def reader():
            try:
                for _ in range(30):
                    assert unit.read("D400", 4) == [11, 22, 33, 44]
            except BaseException as failure:
                failures.append(failure)

        threads = [threading.Thread(target=reader) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert line.statistics()["requests"] - before == 6 * 30


def test_trace_sees_each_frame(simulator, host):
    with host.open_line(simulator()) as line, line.open_unit("-C1 -F1") as unit:
        frames = []
        line.trace(lambda label, frame, ascii: frames.append((label, frame, ascii)))
        unit.read("D100")
        line.trace(None)
        unit.read("D100")
        labels = [label for label, _, _ in frames]
        assert len(frames) == 2 and all(ascii for _, _, ascii in frames), frames
        assert any("ransmit" in label for label in labels) and any("eceive" in label for label in labels)
        assert all(frame for _, frame, _ in frames)


def test_library_is_looked_for_where_the_variable_says(tmp_path):
    missing = tmp_path / "libtalven-host.so"
    run = subprocess.run([sys.executable, "-c", "import talven; talven.version()"], capture_output=True, text=True,
                         env={**os.environ, "TALVEN_HOST_LIBRARY": str(missing)})
    assert run.returncode != 0 and f"TALVEN_HOST_LIBRARY={missing}: no such file" in run.stderr
