"""Host, Line and Unit: the C API's handles as context managers."""

from __future__ import annotations

import atexit
import ctypes
import threading
import weakref
from typing import Callable, Dict, List, Optional, Sequence, Union

from . import _native, _requests
from .errors import E_ARGUMENT, E_CLOSED, OK, TalvenError, check

Values = List[Union[int, bool]]
TraceCallback = Callable[[str, bytes, bool], None]

TRACE_ALL = 0
TRACE_NOT_READS = 1
TRACE_ON_ERROR = 2

_MAX_WORDS = 128
_MAX_BITS = 2032


def _milliseconds(timeout: Optional[float]) -> int:
    """None waits as long as the driver does."""
    return 0 if timeout is None else max(1, int(timeout * 1000))


def _element_buffer(values: Sequence[Union[int, bool]], bits: bool) -> "ctypes.Array[ctypes.c_uint16]":
    if not values:
        raise TalvenError(E_ARGUMENT, what="no values to write")
    buffer = (ctypes.c_uint16 * len(values))()
    for i, value in enumerate(values):
        if bits:
            buffer[i] = 1 if value else 0
        elif -0x8000 <= int(value) <= 0xFFFF:
            buffer[i] = int(value) & 0xFFFF
        else:
            raise TalvenError(E_ARGUMENT, what=f"{value} does not fit a 16-bit word")
    return buffer


class _Handle:
    """An open C handle, and the objects that close with it."""

    def __init__(self) -> None:
        self._handle = ctypes.c_void_p()
        self._lock = threading.Lock()
        self._children: List["_Handle"] = []

    @property
    def closed(self) -> bool:
        return not self._handle

    def _open_handle(self) -> ctypes.c_void_p:
        if not self._handle:
            raise TalvenError(E_CLOSED, what=f"{type(self).__name__} is closed")
        return self._handle

    def _adopt(self, child: "_Handle") -> None:
        with self._lock:
            self._children.append(child)

    def _forget(self, child: "_Handle") -> None:
        with self._lock:
            if child in self._children:
                self._children.remove(child)

    def _closed_by_parent(self) -> None:
        """The C side closed this handle along with its parent."""
        with self._lock:
            children, self._children = self._children, []
        for child in children:
            child._closed_by_parent()
        self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def close(self) -> None:
        raise NotImplementedError


# Hosts and simulators still open when the interpreter exits are closed
# first: the driver's threads must not call back into a finished Python.
_still_open: "weakref.WeakSet" = weakref.WeakSet()


@atexit.register
def _close_what_is_still_open() -> None:
    for thing in list(_still_open):
        thing.close()


class Host(_Handle):
    """The driver, loaded into this process, with the host runtime.

    One Host lives in a process at a time. Closing it closes every line and
    unit it opened; their pending requests end withdrawn.
    """

    def __init__(self, parameter_file: Optional[str] = None, driver_path: Optional[str] = None,
                 response_timeout: Optional[float] = None):
        """`response_timeout`: how long the driver waits for each answer, in
        seconds (None: its own 5 s)."""
        super().__init__()
        lib = _native.library()
        status = lib.talven_host_create(parameter_file.encode() if parameter_file else None,
                                        driver_path.encode() if driver_path else None, ctypes.byref(self._handle))
        check(status, what="cannot start the host")
        _still_open.add(self)
        if response_timeout is not None:
            status = lib.talven_host_set_response_timeout(self._handle, _milliseconds(response_timeout))
            if status != OK:
                self.close()
                check(status, what=f"response time-out {response_timeout} s")

    def open_line(self, port: str, timeout: Optional[float] = 5.0) -> "Line":
        """Opens a line ("tcp:HOST:PORT", "serial:/dev/ttyS0:9600,8N1") and
        waits, at most `timeout` seconds, until it is usable (a TCP line:
        connected)."""
        line = Line(self, port, timeout)
        self._adopt(line)
        return line

    def close(self) -> None:
        if not self._handle:
            return
        handle = self._handle
        self._closed_by_parent()
        _native.library().talven_host_destroy(handle)


class Line(_Handle):
    """A port of the host: a TCP connection or a serial line, with its units."""

    def __init__(self, host: Host, port: str, timeout: Optional[float]):
        super().__init__()
        self.host = host
        self.port = port
        self._trace = None
        result = _native.Result()
        status = _native.library().talven_line_open(host._open_handle(), port.encode(), _milliseconds(timeout),
                                                    ctypes.byref(self._handle), ctypes.byref(result))
        check(status, result, what=f"cannot open {port}")

    def open_unit(self, address: str = "-C1", timeout: Optional[float] = 5.0) -> "Unit":
        """Opens a unit from its address text ("-C1": CPU 1, ASCII framing;
        "-C2 -F0": CPU 2, binary framing) and probes it with a read."""
        unit = Unit(self, address, timeout)
        self._adopt(unit)
        return unit

    def flush(self) -> None:
        """Every pending request of the line ends withdrawn."""
        check(_native.library().talven_line_flush(self._open_handle()), what="flush")

    def statistics(self, reset: bool = False) -> Dict[str, int]:
        """The line's counters: requests, responses, timeouts,
        unexpected_responses, then the driver's own named counters."""
        lib = _native.library()
        handle = self._open_handle()
        counters = _native.Statistics()
        check(lib.talven_line_statistics(handle, ctypes.byref(counters), 1 if reset else 0), what="statistics")
        found = {name: getattr(counters, name) for name, _ in _native.Statistics._fields_}
        name, value, index = ctypes.c_char_p(), ctypes.c_uint32(), 0
        while lib.talven_line_counter(handle, index, ctypes.byref(name), ctypes.byref(value)) == OK:
            found.setdefault(name.value.decode(), value.value)
            index += 1
        return found

    def trace(self, callback: Optional[TraceCallback], mode: int = TRACE_ALL) -> None:
        """Calls `callback(label, frame, ascii)` for every frame that goes out
        or comes in (on the driver's threads); None ends tracing."""
        lib = _native.library()
        handle = self._open_handle()
        if callback is None:
            check(lib.talven_line_trace(handle, mode, _native.TRACE(), None), what="trace")
            self._trace = None
            return

        def forward(_context, label, data, length, ascii):
            try:
                callback(label.decode(errors="replace"), ctypes.string_at(data, length), bool(ascii))
            except Exception:  # never into the driver's thread
                pass

        trace = _native.TRACE(forward)
        check(lib.talven_line_trace(handle, mode, trace, None), what="trace")
        self._trace = trace  # kept alive while the driver may call it

    def close(self) -> None:
        if not self._handle:
            return
        handle = self._handle
        self._closed_by_parent()
        self.host._forget(self)
        _native.library().talven_line_close(handle)
        self._trace = None


class Unit(_Handle):
    """A controller (CPU) on a line.

    Elements are named as the talven command names them: ``read("D100", 4)``
    (words, ints 0..65535), ``read("M0", 16)`` (bits, bools), "D100.5" (bit 5
    of D100), "X513". The ``*_device`` calls name the driver's device row
    instead (32 is "D", 20 the bit row of "M") and take a time-out.
    """

    def __init__(self, line: Line, address: str, timeout: Optional[float]):
        super().__init__()
        self.line = line
        self.address = address
        result = _native.Result()
        status = _native.library().talven_unit_open(line._open_handle(), address.encode(), _milliseconds(timeout),
                                                    ctypes.byref(self._handle), ctypes.byref(result))
        check(status, result, what=f"cannot open unit {address!r} on {line.port}")

    def _shape(self, address: str, count: Optional[int]) -> "tuple[bool, int]":
        """Bit access or not, and the count: given, or the text's ":COUNT"."""
        access, counted = ctypes.c_int(), ctypes.c_int()
        status = _native.library().talven_address_info(self._open_handle(), address.encode(), ctypes.byref(access),
                                                       ctypes.byref(counted))
        check(status, what=f"{address!r}")
        return access.value == 0, counted.value if count is None else count

    def read(self, address: str, count: Optional[int] = None) -> Values:
        """Reads `count` elements from `address` (default: the text's
        ":COUNT", else 1), in as many requests as the framing needs; each
        waits at most the driver's response time-out."""
        bits, count = self._shape(address, count)
        buffer = (ctypes.c_uint16 * max(count, 1))()
        result = _native.Result()
        status = _native.library().talven_read_text(self._open_handle(), address.encode(), count, buffer,
                                                    ctypes.byref(result))
        check(status, result, what=f"read {address}")
        return [bool(v) for v in buffer[:count]] if bits else list(buffer[:count])

    def write(self, address: str, values: Sequence[Union[int, bool]]) -> None:
        """Writes the values from `address` (words: -32768..65535; bits:
        anything truthy)."""
        bits, _ = self._shape(address, None)
        buffer = _element_buffer(values, bits)
        result = _native.Result()
        status = _native.library().talven_write_text(self._open_handle(), address.encode(), len(buffer), buffer,
                                                     ctypes.byref(result))
        check(status, result, what=f"write {address}")

    def read_async(self, address: str, count: Optional[int] = None) -> "_requests.RequestFuture":
        """Submits a read of one request's length; the future's result is
        the list of values."""
        bits, count = self._shape(address, count)
        unit, text = self._open_handle(), address.encode()
        return _requests.submit(
            lambda request, key: _native.library().talven_read_text_async(unit, request, text, count,
                                                                          _requests.completion, key),
            True, bits)

    def write_async(self, address: str, values: Sequence[Union[int, bool]]) -> "_requests.RequestFuture":
        """Submits a write of one request's length; the future's result is None."""
        bits, _ = self._shape(address, None)
        buffer = _element_buffer(values, bits)
        unit, text = self._open_handle(), address.encode()
        return _requests.submit(
            lambda request, key: _native.library().talven_write_text_async(unit, request, text, len(buffer), buffer,
                                                                           _requests.completion, key),
            False, bits)

    def read_device(self, device: int, address: int, count: int = 1, bits: bool = False,
                    timeout: Optional[float] = 5.0) -> Values:
        """Reads `count` elements of one request, waiting at most `timeout`
        seconds (None: as long as the driver does)."""
        if not 1 <= count <= (_MAX_BITS if bits else _MAX_WORDS):
            raise TalvenError(E_ARGUMENT, what=f"count {count}")
        buffer = (ctypes.c_uint16 * count)()
        result = _native.Result()
        status = _native.library().talven_read(self._open_handle(), device, address, count, 0 if bits else 1, buffer,
                                               _milliseconds(timeout), ctypes.byref(result))
        check(status, result, what=f"read of device {device} at {address}")
        return [bool(v) for v in buffer] if bits else list(buffer)

    def write_device(self, device: int, address: int, values: Sequence[Union[int, bool]], bits: bool = False,
                     timeout: Optional[float] = 5.0) -> None:
        """Writes the values in one request, waiting at most `timeout` seconds."""
        buffer = _element_buffer(values, bits)
        result = _native.Result()
        status = _native.library().talven_write(self._open_handle(), device, address, len(buffer),
                                                0 if bits else 1, buffer, _milliseconds(timeout),
                                                ctypes.byref(result))
        check(status, result, what=f"write of device {device} at {address}")

    def read_device_async(self, device: int, address: int, count: int = 1,
                          bits: bool = False) -> "_requests.RequestFuture":
        """Submits a read; the future's result is the list of values."""
        unit, access = self._open_handle(), 0 if bits else 1
        return _requests.submit(
            lambda request, key: _native.library().talven_read_async(unit, request, device, address, count, access,
                                                                     _requests.completion, key),
            True, bits)

    def write_device_async(self, device: int, address: int, values: Sequence[Union[int, bool]],
                           bits: bool = False) -> "_requests.RequestFuture":
        """Submits a write; the future's result is None."""
        buffer = _element_buffer(values, bits)
        unit, access = self._open_handle(), 0 if bits else 1
        return _requests.submit(
            lambda request, key: _native.library().talven_write_async(unit, request, device, address, len(buffer),
                                                                      access, buffer, _requests.completion, key),
            False, bits)

    def close(self) -> None:
        if not self._handle:
            return
        handle = self._handle
        self._closed_by_parent()
        self.line._forget(self)
        _native.library().talven_unit_close(handle)


class Simulator:
    """The talven command's built-in simulator, in this process on
    127.0.0.1: D100 counts up, D101 ramps, D102 is 0x1234, D103 0xFFFF,
    M0-M15 a running light. ``port`` is its port name."""

    def __init__(self) -> None:
        self._handle = ctypes.c_void_p()
        check(_native.library().talven_sim_start(ctypes.byref(self._handle)), what="simulator")
        self.port: str = _native.library().talven_sim_port(self._handle).decode()
        _still_open.add(self)

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def close(self) -> None:
        handle, self._handle = self._handle, ctypes.c_void_p()
        if handle:
            _native.library().talven_sim_stop(handle)
