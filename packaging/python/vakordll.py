# SPDX-License-Identifier: MIT
"""VakorDLL for Python: the serial-port library of an access-control device, through ctypes.

    import vakordll

    with vakordll.Port("COM3", baud=9600, frame="8N1") as port:
        reply = port.pass_through(bytes([0x01, 0x02]))
        print(reply.data.hex(), reply.raw.hex())

Port opens a port and closes it at the end of the with block (or with close()); its methods
are the library's functions: pass_through (a command's data bytes in, the checked reply out),
transmit and receive (raw bytes), get and set ("Baud" as an int, "Frame" as text such as "8N1"). The receive timeout is one
value for the whole process, so it is a setting of this module: get_timeout(), set_timeout().
version() gives the library's version text. Every failure the library reports raises
VakorError, which carries the result code, its name, its meaning and the library's reason.

The library is looked for at the first call: the file that the environment variable
VAKOR_LIBRARY names, if it is set; else VakorDLL.dll (Windows) or libVakorDLL.so.1 (Linux) beside
this file; else the system loader's own search for that name. On Windows the DLL must match
the Python: the x86 one for a 32-bit Python, the x64 one for a 64-bit Python.

Calls on one Port never overlap: each Port holds a lock around its calls, so that threads
may share it. Different ports may be used on different threads at the same time.

Standard library only; Python 3.7 or later.
"""
from __future__ import annotations

import atexit
import contextlib
import ctypes
import os
import re
import struct
import sys
import tempfile
import threading
import warnings
import weakref
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Iterator, Optional, Tuple, Union, overload

if TYPE_CHECKING:  # for the type checker only: Python 3.7 has no typing.Literal
    from typing_extensions import Literal

__all__ = [
    "Port",
    "Reply",
    "VakorError",
    "enable_reasons",
    "get_timeout",
    "set_timeout",
    "version",
]

# The library's constants, as its header VakorDLL.h defines them.
VAKOR_OK = 0
VAKOR_E_REPLY_CHECK = -1001
VAKOR_E_ARGUMENT = -1002
VAKOR_E_INVALID_HANDLE = -1020
VAKOR_E_TIMEOUT = -1030
VAKOR_E_SEND = -1031
VAKOR_E_NO_REPLY = -1032
VAKOR_E_PORT_UNAVAILABLE = -1033
VAKOR_E_PURGE_RX = -1034
VAKOR_E_PURGE_TX = -1035
VAKOR_E_INVALID_PARAMETER = -1036
VAKOR_E_PARAMETER = -1050
VAKOR_E_SETTINGS = -1051
VAKOR_E_PORT_NAME = -1053
VAKOR_E_REPLY_LENGTH = -1055
VAKOR_E_TRANSFER = -1100
VAKOR_VERSION_SIZE = 15
VAKOR_PARA_SIZE = 12
VAKOR_REPLY_SIZE = 255
VAKOR_COMMAND_MAX = 498
# Parity codes of open() (Frame letters N O E M S).
VAKOR_PARITY_NONE = 0
VAKOR_PARITY_ODD = 1
VAKOR_PARITY_EVEN = 2
VAKOR_PARITY_MARK = 3
VAKOR_PARITY_SPACE = 4
# Stop-bits codes of open() (Frame 1, 1.5, 2; one and a half with 5 data bits only).
VAKOR_STOP_BITS_ONE = 0
VAKOR_STOP_BITS_ONE_AND_HALF = 1
VAKOR_STOP_BITS_TWO = 2

# The names and meanings of the result codes, in the order and the words of the library's own
# table (src/interface/result_codes.hpp; the package tests compare the two). Each row: the
# code, the operation it has this meaning for ("Any", or one operation whose row comes before
# the code's "Any" row), the name, the meaning.
_RESULT_CODES: Tuple[Tuple[int, str, str, str], ...] = (
    (0, "Any", "VAKOR_OK", "success (handles and byte counts are positive)"),
    (-1001, "Any", "VAKOR_E_REPLY_CHECK", "the reply has a wrong start byte or wrong check bytes"),
    (-1002, "Any", "VAKOR_E_ARGUMENT", "the command text is longer than 498 characters (or an argument is missing)"),
    (-1020, "Any", "VAKOR_E_INVALID_HANDLE", "the port handle is not open"),
    (-1030, "Transmit", "VAKOR_E_TIMEOUT", "the write did not finish in time"),
    (-1030, "Any", "VAKOR_E_TIMEOUT", "nothing arrived within the receive timeout"),
    (-1031, "Any", "VAKOR_E_SEND", "the request could not be sent"),
    (-1032, "Any", "VAKOR_E_NO_REPLY", "no reply was received"),
    (-1033, "Any", "VAKOR_E_PORT_UNAVAILABLE", "the port does not exist or is in use"),
    (-1034, "Any", "VAKOR_E_PURGE_RX", "the receive buffer could not be purged"),
    (-1035, "Any", "VAKOR_E_PURGE_TX", "the transmit buffer could not be purged"),
    (-1036, "Open", "VAKOR_E_INVALID_PARAMETER", "the port refused the line settings"),
    (-1036, "Any", "VAKOR_E_INVALID_PARAMETER", "the port refused a parameter"),
    (-1050, "Any", "VAKOR_E_PARAMETER", "unknown parameter name or malformed value"),
    (-1051, "Transmit", "VAKOR_E_SETTINGS", "the byte count is 0xFFFFFFFF"),
    (-1051, "Any", "VAKOR_E_SETTINGS", "the port refused the new line settings"),
    (-1053, "Any", "VAKOR_E_PORT_NAME", "the port name is not COM1 to COM256"),
    (-1055, "Any", "VAKOR_E_REPLY_LENGTH", "the reply's length field disagrees with the bytes received"),
    (-1100, "PassThrough", "VAKOR_E_TRANSFER", "the device reported a nonzero status"),
    (-1100, "Any", "VAKOR_E_TRANSFER", "the transfer could not be set up"),
)
# Platform error numbers that the library passes through as positive results.
_PLATFORM_ERRORS: Tuple[Tuple[int, str, str, str], ...] = (
    (1, "Any", "ERROR_INVALID_FUNCTION", "the device does not support the operation"),
    (2, "Any", "ERROR_FILE_NOT_FOUND", "the device is not there"),
    (4, "Any", "ERROR_TOO_MANY_OPEN_FILES", "the process has too many files open"),
    (5, "Any", "ERROR_ACCESS_DENIED", "the device refused access"),
    (6, "Any", "ERROR_INVALID_HANDLE", "the port handle is not open"),
    (8, "Any", "ERROR_NOT_ENOUGH_MEMORY", "the system is out of memory"),
    (21, "Any", "ERROR_NOT_READY", "the device is not ready"),
    (22, "Any", "ERROR_BAD_COMMAND", "the device does not know the command (it was removed)"),
    (31, "Any", "ERROR_GEN_FAILURE", "the device failed"),
    (50, "Any", "ERROR_NOT_SUPPORTED", "the device does not support the request"),
    (87, "Any", "ERROR_INVALID_PARAMETER", "the device refused a parameter"),
    (121, "Any", "ERROR_SEM_TIMEOUT", "the device did not answer the system in time"),
    (433, "Any", "ERROR_NO_SUCH_DEVICE", "the device does not exist (it was removed)"),
    (995, "Any", "ERROR_OPERATION_ABORTED", "the transfer was cancelled"),
    (996, "Any", "ERROR_IO_INCOMPLETE", "the transfer had not finished"),
    (1117, "Any", "ERROR_IO_DEVICE", "the device reported an I/O error"),
    (1167, "Any", "ERROR_DEVICE_NOT_CONNECTED", "the line went away (device unplugged)"),
    (1460, "Any", "ERROR_TIMEOUT", "the network device server did not answer in time"),
    (1617, "Any", "ERROR_DEVICE_REMOVED", "the device was removed"),
)

# The operation of each function, for the codes whose meaning depends on it.
_OPERATIONS: Dict[str, str] = {
    "Vakor_OpenSerialPort": "Open",
    "Vakor_CloseSerialPort": "Close",
    "Vakor_GetSerialPortPara": "Get",
    "Vakor_SetSerialPortPara": "Set",
    "Vakor_Transmit": "Transmit",
    "Vakor_Receive": "Receive",
    "Vakor_PassThroughCmd": "PassThrough",
}


def describe(code: int, function: str = "") -> Tuple[str, str]:
    """The name ("" when it has none) and the meaning of a result of the library's function."""
    operation = _OPERATIONS.get(function, "Any")
    for number, which, name, meaning in _PLATFORM_ERRORS if code > 0 else _RESULT_CODES:
        if number == code and which in ("Any", operation):
            return name, meaning
    if code > 0:
        return "", "a platform error number passed through by the library"
    return "", "a result code the library does not define"


class VakorError(Exception):
    """A call of the library failed.

    code: the library's negative VAKOR_E_* code, or a positive platform error number;
    name: the code's name ("VAKOR_E_NO_REPLY", "ERROR_DEVICE_NOT_CONNECTED"), "" if it has none;
    meaning: what it means for the function that returned it; function: that function's name;
    reason: what the library said of this failure ("/dev/ttyUSB0: in use: locked by process 4242
    (minicom)", "127.0.0.1:7000: connection refused (nothing listens there)"), read from its trace
    (VAKOR_TRACE naming a file, or enable_reasons()); None when it said nothing or the module
    cannot read its trace.
    """

    def __init__(self, code: int, function: str, reason: Optional[str] = None) -> None:
        self.code = code
        self.function = function
        self.reason = reason
        self.name, self.meaning = describe(code, function)
        label = f"{self.name} ({code})" if self.name else f"result {code}"
        why = f" (why: {reason})" if reason else ""
        super().__init__(f"{function}: {label}: {self.meaning}{why}")

    def __reduce__(self) -> Tuple[type, Tuple[int, str, Optional[str]]]:
        return VakorError, (self.code, self.function, self.reason)


@dataclass(frozen=True)
class Reply:
    """The device's checked reply to a pass-through.

    data: the reply's data bytes; raw: the whole packet, that is 01, the length (2 bytes, little
    endian), the command code, the status (0), the data, and the check bytes A and B.
    """

    data: bytes
    raw: bytes


# --- the library ---------------------------------------------------------------------------

_U8, _I32, _U32 = ctypes.c_uint8, ctypes.c_int32, ctypes.c_uint32
_BYTES = ctypes.POINTER(ctypes.c_uint8)

# The eight functions of VakorDLL.h: (result type, argument types). Texts are c_char_p, the
# value and version buffers the library writes included; byte buffers are pointers to uint8.
_FUNCTIONS: Dict[str, Tuple[Optional[type], Tuple[type, ...]]] = {
    "Vakor_OpenSerialPort": (_I32, (ctypes.c_char_p, _U32, _U8, _U8, _U8)),
    "Vakor_CloseSerialPort": (_I32, (_I32,)),
    "Vakor_GetSerialPortPara": (_I32, (_I32, ctypes.c_char_p, ctypes.c_char_p)),
    "Vakor_SetSerialPortPara": (_I32, (_I32, ctypes.c_char_p, ctypes.c_char_p)),
    "Vakor_Transmit": (_I32, (_I32, _BYTES, _U32)),
    "Vakor_Receive": (_I32, (_I32, _BYTES, _U32)),
    "Vakor_PassThroughCmd": (_I32, (_I32, ctypes.POINTER(_I32), ctypes.c_char_p, _BYTES)),
    "Vakor_GetDllVersion": (None, (ctypes.c_char_p,)),
}


def _library_file(platform: str) -> str:
    return "VakorDLL.dll" if platform == "win32" else "libVakorDLL.so.1"


def _loader_name(platform: str, pointer_bytes: int) -> str:
    """The ctypes loader for the library's calling convention: __stdcall on 32-bit Windows only."""
    return "WinDLL" if platform == "win32" and pointer_bytes == 4 else "CDLL"


def _library_path(environ: Dict[str, str], module_dir: str, platform: str) -> str:
    """Where the library is loaded from: VAKOR_LIBRARY when set (a missing file is an error
    then, not a reason to look elsewhere), else beside the module, else the bare name, for the
    loader's own search."""
    named = environ.get("VAKOR_LIBRARY", "")
    if named:
        return named
    beside = os.path.join(module_dir, _library_file(platform))
    return beside if os.path.isfile(beside) else _library_file(platform)


_library_lock = threading.Lock()
_library_handle: Optional[ctypes.CDLL] = None

# --- the reason for a failure ---------------------------------------------------------------
#
# The library hands out nothing but its eight functions' results, and has no other export; the
# reason it gives a failure ends that call's line in its trace (why="..."). The module reads it
# there: from the file VAKOR_TRACE names, or, after enable_reasons(), from a file of its own that
# it points VAKOR_TRACE at before the library's first call (removed at exit, emptied once it
# passes 1 MiB). The trace holds the device's data (card numbers), so the module's own file is
# made only when asked for. A trace to stderr or the debugger, no trace, or a library some
# other code called first, leaves the module without reasons (None).
_trace_path: Optional[str] = None
_trace_own = False
_reasons_wanted = False
_trace_calls = 0
_TRIM_EVERY = 1000  # calls between looks at the size of the module's own trace file
_TRIM_SIZE = 1 << 20
_WHY = re.compile(r' why="((?:[^"\\]|\\.)*)"')


def _remove_trace(path: str) -> None:
    with contextlib.suppress(OSError):
        os.remove(path)


def enable_reasons() -> bool:
    """Gives VakorError.reason also without a trace file of the caller's: the library's trace
    goes to a file of the module's own (mode 0600, the device's data in it for as long as the
    process runs; removed at exit). Call it before the module's first call of the library; True
    when the reasons will be read (from that file, or from the file VAKOR_TRACE names)."""
    global _reasons_wanted
    with _library_lock:
        if _library_handle is not None:
            return _trace_path is not None
        _reasons_wanted = True
        return True


def _start_trace() -> None:
    """Before the library's first call: where the reasons will be read."""
    global _trace_path, _trace_own
    value = os.environ.get("VAKOR_TRACE", "")
    if value:
        if "/" in value or "\\" in value:
            _trace_path = value
        return
    if not _reasons_wanted:
        return
    try:
        fd, path = tempfile.mkstemp(prefix="vakordll-trace-", suffix=".log")
    except OSError:
        return
    os.close(fd)
    os.environ["VAKOR_TRACE"] = path
    _trace_path, _trace_own = path, True
    atexit.register(_remove_trace, path)


def _trim_trace() -> None:
    """Empties the module's own trace file once it is large (the library appends at the end)."""
    if _trace_own and _trace_path is not None:
        with contextlib.suppress(OSError):
            if os.path.getsize(_trace_path) > _TRIM_SIZE:
                os.truncate(_trace_path, 0)


def _thread_id() -> Optional[int]:
    native = getattr(threading, "get_native_id", None)  # Python 3.8 on
    return native() if native is not None else None


def _reason(code: int) -> Optional[str]:
    """The reason on this thread's last trace line, when that line's result is code."""
    if _trace_path is None:
        return None
    try:
        with open(_trace_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 16384))
            tail = f.read().decode("ascii", "replace")
    except OSError:
        return None
    thread = _thread_id()
    ids = f" {os.getpid()}:{thread} " if thread is not None else f" {os.getpid()}:"
    lines = [line for line in tail.splitlines() if ids in line]
    _trim_trace()
    if not lines or f" -> {code} " not in lines[-1]:
        return None
    found = _WHY.search(lines[-1])
    if found is None:
        return None
    text = re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), found.group(1))
    return re.sub(r"\\(.)", r"\1", text)


def _error(code: int, function: str) -> VakorError:
    return VakorError(code, function, _reason(code))


def _library() -> ctypes.CDLL:
    """The loaded library with its functions declared; loaded at the first call."""
    global _library_handle, _trace_calls
    _trace_calls += 1
    if _trace_calls % _TRIM_EVERY == 0:
        _trim_trace()
    library = _library_handle
    if library is None:
        with _library_lock:
            if _library_handle is None:
                _library_handle = _load()
            library = _library_handle
    return library


def _load() -> ctypes.CDLL:
    _start_trace()
    path = _library_path(dict(os.environ), os.path.dirname(os.path.abspath(__file__)), sys.platform)
    loader = getattr(ctypes, _loader_name(sys.platform, struct.calcsize("P")))
    try:
        library: ctypes.CDLL = loader(path)
    except OSError as e:
        raise OSError(f"vakordll: cannot load the library '{path}' ({e}); set VAKOR_LIBRARY to its path, "
                      f"or put {_library_file(sys.platform)} beside {__file__}") from e
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


# --- texts and frames ----------------------------------------------------------------------

def _text(value: str, what: str) -> bytes:
    """A text for the library: ASCII without NUL (a NUL would end it early)."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} {value!r} contains a NUL character")
    return value.encode("ascii")


def _bytes(data: bytes) -> bytes:
    """The bytes of a bytes-like object (bytes, bytearray, memoryview); bytes(n) of an int
    would make n zero bytes, and a str has no bytes until it is encoded."""
    try:
        return memoryview(data).tobytes()
    except TypeError:
        raise TypeError(f"data must be bytes-like, not {type(data).__name__}") from None


# The frame's parity letters, at the index of their code (VAKOR_PARITY_NONE .. VAKOR_PARITY_SPACE).
_PARITIES = "NOEMS"
_STOP_BITS = {"1": VAKOR_STOP_BITS_ONE, "1.5": VAKOR_STOP_BITS_ONE_AND_HALF, "2": VAKOR_STOP_BITS_TWO}


def _parse_frame(frame: str) -> Tuple[int, int, int]:
    """(data bits, parity code, stop-bits code) of a frame such as "8N1", "7e2" or "5N1.5"."""
    if not isinstance(frame, str):
        raise TypeError(f"frame must be a str, not {type(frame).__name__}")
    parity = _PARITIES.find(frame[1:2].upper()) if len(frame) >= 3 else -1
    if frame[:1] not in ("5", "6", "7", "8") or parity < 0 or frame[2:] not in _STOP_BITS:
        raise ValueError(f"frame {frame!r} is not a frame such as 8N1 (data bits 5-8, parity N/O/E/M/S, "
                         "stop bits 1/1.5/2)")
    return int(frame[0]), parity, _STOP_BITS[frame[2:]]


def _unsigned(value: int, what: str, maximum: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= maximum:
        raise ValueError(f"{what} {value} is not from 0 to {maximum}")
    return value


def _fail_unless_zero(result: int, function: str) -> None:
    if result != 0:
        raise _error(result, function)


# --- the receive timeout, one value for the process ---------------------------------------

# The library keeps one receive timeout for every port, read and changed through any open
# port's handle. set_timeout applies the value through an open port, or, with none open,
# through the next port that opens. Lock order: _timeout_lock, then a port's lock.
_LOAD_TIMEOUT = 2500  # the library's value when it is loaded
_timeout_lock = threading.RLock()
_timeout_value: Optional[int] = None  # what set_timeout last asked for
_timeout_applied = True  # whether the library already has it
_open_ports: "weakref.WeakSet[Port]" = weakref.WeakSet()


@contextlib.contextmanager
def _any_open_port() -> Iterator[Optional[Port]]:
    """An open port with its lock held, one that is not busy in a call if there is one; None
    when no port is open."""
    ports = list(_open_ports)
    chosen = next((port for port in ports if port._lock.acquire(blocking=False)), None)
    if chosen is None and ports:
        chosen = ports[0]
        chosen._lock.acquire()
    try:
        yield chosen
    finally:
        if chosen is not None:
            chosen._lock.release()


def set_timeout(milliseconds: int) -> None:
    """Sets the receive timeout of every port, 0 to 65535 ms (2500 when the library loads).

    It goes to the library through an open port that is not busy, or, when every open port is
    in a call, through one of them once its call ends; with no port open, through the next port
    that opens. A receive already waiting keeps the timeout it started with."""
    global _timeout_value, _timeout_applied
    _unsigned(milliseconds, "timeout", 0xFFFF)
    with _timeout_lock, _any_open_port() as port:
        _timeout_value, _timeout_applied = milliseconds, False
        if port is not None:
            port._set_locked("Timeout", str(milliseconds))
            _timeout_applied = True


def get_timeout() -> int:
    """The receive timeout in ms: the library's, read through an open port; with no port open,
    the value set_timeout last set (2500 before)."""
    with _timeout_lock, _any_open_port() as port:
        if port is not None:
            return int(port._get_locked("Timeout"))
        return _LOAD_TIMEOUT if _timeout_value is None else _timeout_value


def version() -> str:
    """The library's version text, such as "VakorDll 1.0.0"."""
    buffer = ctypes.create_string_buffer(VAKOR_VERSION_SIZE)
    _library().Vakor_GetDllVersion(buffer)
    return buffer.value.decode("ascii")


# --- ports ---------------------------------------------------------------------------------

class Port:
    """An open serial port, "COM1" to "COM256", closed by close() or at the end of a with block.

    baud: the baud rate; frame: data bits (5-8), parity (N, O, E, M, S) and stop bits (1, 1.5,
    2), such as "8N1" or "7E2". On Linux the library maps the names to devices (VAKOR_COM_DIR).
    """

    def __init__(self, name: str, baud: int = 9600, frame: str = "8N1") -> None:
        self.name = name
        self._handle: Optional[int] = None
        self._lock = threading.Lock()
        encoded = _text(name, "port name")
        data_bits, parity, stop_bits = _parse_frame(frame)
        _unsigned(baud, "baud", 0xFFFFFFFF)
        handle = _library().Vakor_OpenSerialPort(encoded, baud, parity, stop_bits, data_bits)
        if handle <= 0:  # 0 and the negative codes can be no handle
            raise _error(handle, "Vakor_OpenSerialPort")
        self._handle = handle
        global _timeout_applied
        with _timeout_lock:
            _open_ports.add(self)
            try:
                if not _timeout_applied:
                    with self._lock:
                        self._set_locked("Timeout", str(_timeout_value))
                    _timeout_applied = True
            except BaseException:
                self.close()
                raise

    def __enter__(self) -> Port:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            try:
                self.close()
                warnings.warn(f"vakordll: port {self.name} was not closed", ResourceWarning, source=self)
            except Exception:
                pass

    def __repr__(self) -> str:
        return f"<vakordll.Port {self.name!r} {'closed' if self.closed else 'open'}>"

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the port, once a call that another thread has running on it has ended; a
        second close does nothing."""
        with _timeout_lock:
            _open_ports.discard(self)
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _fail_unless_zero(_library().Vakor_CloseSerialPort(handle), "Vakor_CloseSerialPort")

    def _open_handle(self) -> int:
        # Called with the lock held. A closed handle is never passed on: the platform may have
        # given its number to another port since.
        if self._handle is None:
            raise ValueError(f"port {self.name} is closed")
        return self._handle

    def pass_through(self, data: bytes) -> Reply:
        """Sends data (at most 249 bytes) to the device as a command packet and returns its
        checked reply; the library gets the data as upper-case hex text."""
        command = _bytes(data).hex().upper().encode("ascii")
        length = _I32(len(command))
        reply = (_U8 * VAKOR_REPLY_SIZE)()
        with self._lock:
            result = _library().Vakor_PassThroughCmd(self._open_handle(), ctypes.byref(length), command, reply)
        _fail_unless_zero(result, "Vakor_PassThroughCmd")
        raw = bytes(reply)[: length.value]
        return Reply(data=raw[5:-2], raw=raw)

    def transmit(self, data: bytes) -> int:
        """Purges both line buffers, then sends data; returns the number of bytes sent."""
        data = _bytes(data)
        count = len(data)
        buffer = (_U8 * max(count, 1)).from_buffer_copy(data or b"\0")
        with self._lock:
            result: int = _library().Vakor_Transmit(self._open_handle(), buffer, count)
        if not 0 <= result <= count:
            raise _error(result, "Vakor_Transmit")
        return result

    def receive(self, size: int = VAKOR_REPLY_SIZE) -> bytes:
        """Receives at most size bytes: what arrives until a quiet gap of 50 ms, within the
        receive timeout. A positive platform error number up to size cannot be told from a count
        (the library's own limit); a larger one raises."""
        _unsigned(size, "size", 0xFFFFFFFF)
        buffer = (_U8 * max(size, 1))()
        with self._lock:
            result = _library().Vakor_Receive(self._open_handle(), buffer, size)
        if not 0 <= result <= size:
            raise _error(result, "Vakor_Receive")
        return bytes(buffer)[:result]

    @overload
    def get(self, name: Literal["Baud"]) -> int: ...

    @overload
    def get(self, name: Literal["Frame"]) -> str: ...

    @overload
    def get(self, name: str) -> Union[int, str]: ...

    def get(self, name: str) -> Union[int, str]:
        """The port's "Baud" as an int (such as 9600: the number set takes) or "Frame" as text
        (such as "8N1"), as the library reads them."""
        _port_parameter(name)
        with self._lock:
            text = self._get_locked(name)
        # The library writes the baud rate as a signed 32-bit number; set takes 0 to 2^32 - 1.
        return int(text) % 2**32 if name == "Baud" else text

    def set(self, name: str, value: Union[str, int]) -> None:
        """Changes "Baud" (a number) or "Frame" (such as "7E2"); the port refuses what it cannot run."""
        _port_parameter(name)
        with self._lock:
            self._set_locked(name, value if isinstance(value, str) else str(_unsigned(value, name, 0xFFFFFFFF)))

    def _get_locked(self, name: str) -> str:
        buffer = ctypes.create_string_buffer(VAKOR_PARA_SIZE)
        result = _library().Vakor_GetSerialPortPara(self._open_handle(), _text(name, "parameter name"), buffer)
        _fail_unless_zero(result, "Vakor_GetSerialPortPara")
        return buffer.value.decode("ascii")

    def _set_locked(self, name: str, value: str) -> None:
        result = _library().Vakor_SetSerialPortPara(self._open_handle(), _text(name, "parameter name"),
                                                     _text(value, f"{name} value"))
        _fail_unless_zero(result, "Vakor_SetSerialPortPara")


def _port_parameter(name: str) -> None:
    # "Timeout" is the process's, not a port's: it goes through set_timeout and get_timeout,
    # which know every port. Other names are the library's to judge.
    if name == "Timeout":
        raise ValueError("the receive timeout is one value for the process: use vakordll.get_timeout() "
                         "and vakordll.set_timeout()")
