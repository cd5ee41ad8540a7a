"""Asynchronous requests as concurrent.futures.Future objects."""

from __future__ import annotations

import ctypes
import itertools
import threading
from concurrent.futures import Future
from typing import Callable, Dict, List, Tuple, Union

from . import _native
from .errors import E_CANCELLED, OK, TalvenError

Values = List[Union[int, bool]]


class RequestFuture(Future):
    """The outcome of an asynchronous read (its values) or write (None).

    ``cancel()`` takes the request back from the line while it waits or is
    on the wire; it is True when it was taken back. Done-callbacks run on
    the driver's thread with the line's lock held: they must not make
    synchronous calls (read, write, open), but may submit more requests.
    """

    def __init__(self, handle: ctypes.c_void_p):
        super().__init__()
        self._handle = handle

    def cancel(self) -> bool:
        if self.done():
            return self.cancelled()
        # The request ends cancelled through its completion, which marks
        # this future cancelled before talven_request_cancel returns.
        if _native.library().talven_request_cancel(self._handle) != OK:
            return False
        return self.cancelled()

    def __del__(self) -> None:
        # The library frees a pending request once it has ended.
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            _native.library().talven_request_destroy(handle)


_lock = threading.Lock()
_keys = itertools.count(1)
# Submitted requests by context key: the future and whether it reads bits.
_submitted: Dict[int, Tuple[RequestFuture, bool, bool]] = {}


def _on_completion(request: int, context: int) -> None:
    with _lock:
        entry = _submitted.pop(context, None)
    if entry is None:
        return
    future, reads, bits = entry
    try:
        lib = _native.library()
        result = _native.Result()
        status = lib.talven_request_status(request, ctypes.byref(result))
        if status == OK and reads:
            buffer = (ctypes.c_uint16 * 2048)()
            count = lib.talven_request_values(request, buffer, len(buffer))
            future.set_result([bool(v) for v in buffer[:count]] if bits else list(buffer[:count]))
        elif status == OK:
            future.set_result(None)
        elif status == E_CANCELLED:
            Future.cancel(future)
        else:
            future.set_exception(TalvenError.of(result))
    except BaseException as failure:  # never into the driver's thread
        if not future.done():
            future.set_exception(failure)


# One callback for every request, alive as long as the module.
completion = _native.COMPLETION(_on_completion)


def submit(start: Callable[[ctypes.c_void_p, int], int], reads: bool, bits: bool) -> RequestFuture:
    """Submits a request through `start(request_handle, context_key)`, which
    calls one of the C API's *_async functions, and returns its future."""
    lib = _native.library()
    handle = ctypes.c_void_p()
    status = lib.talven_request_create(ctypes.byref(handle))
    if status != OK:
        raise TalvenError(status)
    future = RequestFuture(handle)
    key = next(_keys)
    with _lock:
        _submitted[key] = (future, reads, bits)
    status = start(handle, key)
    if status != OK:
        with _lock:
            _submitted.pop(key, None)
        raise TalvenError(status)
    return future
