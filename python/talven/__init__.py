"""TALVEN for Python: read and write controller memory through the driver.

    import talven
    with talven.Simulator() as sim, talven.Host() as host:
        with host.open_line(sim.port) as line, line.open_unit("-C1") as unit:
            print(unit.read("D100", 4))     # D100..D103

Pure Python on ctypes over libtalven-host.so, looked for in
$TALVEN_HOST_LIBRARY, next to this package, then on the system's library
path. Every failure raises TalvenError.
"""

from .errors import TalvenError
from .objects import TRACE_ALL, TRACE_NOT_READS, TRACE_ON_ERROR, Host, Line, Simulator, Unit
from ._requests import RequestFuture
from . import errors

__all__ = ["Host", "Line", "Unit", "Simulator", "TalvenError", "RequestFuture", "errors", "version",
           "TRACE_ALL", "TRACE_NOT_READS", "TRACE_ON_ERROR"]


def version() -> str:
    """The library's version, "1.0.6"."""
    from . import _native
    return _native.library().talven_version().decode()
