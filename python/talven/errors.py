"""The one exception the package raises for a failed call, and the C API's
status codes."""

from __future__ import annotations

import ctypes
from typing import Optional

from . import _native

OK = 0
E_ARGUMENT = -1
E_NO_DRIVER = -2
E_HOST_OPEN = -3
E_LINE = -4
E_NO_CONNECTION = -5
E_TIMEOUT = -6
E_CONTROLLER = -7
E_BAD_ANSWER = -8
E_REFUSED = -9
E_WITHDRAWN = -10
E_CANCELLED = -11
E_CLOSED = -12
E_PENDING = -13
E_ADDRESS = -14
E_NO_MEMORY = -15
E_SIMULATOR = -16
E_UNIT = -17


class TalvenError(Exception):
    """A call that failed.

    Attributes:
        status: the C API's status, one of the E_* codes of this module.
        host_status: the driver's host status (0x2008 a failed request,
            0x2002 withdrawn), 0 when the driver never saw the request.
        error: the driver's internal error (20 no answer in time,
            0x3011 connection lost, ...), 0 when there is none.
        text: the whole message, also ``str(error)``.
    """

    def __init__(self, status: int, host_status: int = 0, error: int = 0, what: Optional[str] = None):
        self.status = status
        self.host_status = host_status
        self.error = error
        result = _native.Result(status, host_status, error)
        buffer = ctypes.create_string_buffer(256)
        _native.library().talven_result_text(ctypes.byref(result), buffer, len(buffer))
        self.text = (f"{what}: " if what else "") + buffer.value.decode()
        super().__init__(self.text)

    @classmethod
    def of(cls, result: _native.Result, what: Optional[str] = None) -> "TalvenError":
        return cls(result.status, result.host_status, result.error, what)


def check(status: int, result: Optional[_native.Result] = None, what: Optional[str] = None) -> None:
    """Raises TalvenError unless `status` is OK."""
    if status == OK:
        return
    if result is not None and result.status == status:
        raise TalvenError.of(result, what)
    raise TalvenError(status, what=what)
