"""Finding and loading libtalven-host.so, and the C API's prototypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import List

ENVIRONMENT_VARIABLE = "TALVEN_HOST_LIBRARY"
LIBRARY_FILE = "libtalven-host.so"
SONAME = "libtalven-host.so.1"


class Result(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("host_status", ctypes.c_uint16), ("error", ctypes.c_int32)]


class Statistics(ctypes.Structure):
    _fields_ = [
        ("requests", ctypes.c_uint32),
        ("responses", ctypes.c_uint32),
        ("timeouts", ctypes.c_uint32),
        ("unexpected_responses", ctypes.c_uint32),
    ]


COMPLETION = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
TRACE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int,
                         ctypes.c_int)


def candidates() -> List[str]:
    """Where the library is looked for, in order: $TALVEN_HOST_LIBRARY, next
    to this package, then the system's library path."""
    found = []
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        found.append(chosen)
    here = Path(__file__).resolve().parent
    found += [str(here / SONAME), str(here / LIBRARY_FILE)]
    found.append(ctypes.util.find_library("talven-host") or SONAME)
    return found


def load() -> ctypes.CDLL:
    reasons = []
    chosen = bool(os.environ.get(ENVIRONMENT_VARIABLE))
    for index, path in enumerate(candidates()):
        if "/" in path and not os.path.exists(path):
            if chosen and index == 0:
                raise OSError(f"{ENVIRONMENT_VARIABLE}={path}: no such file")
            continue
        try:
            return declare(ctypes.CDLL(path))
        except OSError as failure:
            if chosen and index == 0:
                raise
            reasons.append(str(failure))
    raise OSError(f"cannot load {LIBRARY_FILE} (set {ENVIRONMENT_VARIABLE}, or install it): " + "; ".join(reasons))


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    c_int, p = ctypes.c_int, ctypes.c_void_p
    pp = ctypes.POINTER(ctypes.c_void_p)
    words = ctypes.POINTER(ctypes.c_uint16)
    result = ctypes.POINTER(Result)
    table = {
        "talven_strerror": (ctypes.c_char_p, [c_int]),
        "talven_result_text": (ctypes.c_size_t, [result, ctypes.c_char_p, ctypes.c_size_t]),
        "talven_version": (ctypes.c_char_p, []),
        "talven_version_number": (c_int, []),
        "talven_host_create": (c_int, [ctypes.c_char_p, ctypes.c_char_p, pp]),
        "talven_host_destroy": (None, [p]),
        "talven_host_set_response_timeout": (c_int, [p, c_int]),
        "talven_line_open": (c_int, [p, ctypes.c_char_p, c_int, pp, result]),
        "talven_line_close": (None, [p]),
        "talven_unit_open": (c_int, [p, ctypes.c_char_p, c_int, pp, result]),
        "talven_unit_close": (None, [p]),
        "talven_read": (c_int, [p, ctypes.c_int32, ctypes.c_int32, c_int, c_int, words, c_int, result]),
        "talven_write": (c_int, [p, ctypes.c_int32, ctypes.c_int32, c_int, c_int, words, c_int, result]),
        "talven_address_info": (c_int, [p, ctypes.c_char_p, ctypes.POINTER(c_int), ctypes.POINTER(c_int)]),
        "talven_read_text": (c_int, [p, ctypes.c_char_p, c_int, words, result]),
        "talven_write_text": (c_int, [p, ctypes.c_char_p, c_int, words, result]),
        "talven_read_text_async": (c_int, [p, p, ctypes.c_char_p, c_int, COMPLETION, p]),
        "talven_write_text_async": (c_int, [p, p, ctypes.c_char_p, c_int, words, COMPLETION, p]),
        "talven_request_create": (c_int, [pp]),
        "talven_request_destroy": (None, [p]),
        "talven_read_async": (c_int, [p, p, ctypes.c_int32, ctypes.c_int32, c_int, c_int, COMPLETION, p]),
        "talven_write_async": (c_int, [p, p, ctypes.c_int32, ctypes.c_int32, c_int, c_int, words, COMPLETION, p]),
        "talven_request_cancel": (c_int, [p]),
        "talven_request_wait": (c_int, [p, c_int]),
        "talven_request_status": (c_int, [p, result]),
        "talven_request_values": (c_int, [p, words, c_int]),
        "talven_line_flush": (c_int, [p]),
        "talven_line_statistics": (c_int, [p, ctypes.POINTER(Statistics), c_int]),
        "talven_line_counter": (c_int, [p, c_int, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_uint32)]),
        "talven_line_trace": (c_int, [p, c_int, TRACE, p]),
        "talven_sim_start": (c_int, [pp]),
        "talven_sim_port": (ctypes.c_char_p, [p]),
        "talven_sim_stop": (None, [p]),
    }
    for name, (restype, argtypes) in table.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_library = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded at first use."""
    global _library
    if _library is None:
        _library = load()
    return _library
