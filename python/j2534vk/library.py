"""Finding and loading the pass-thru library, and the ctypes view of its records.

The library is the plain one (libj2534vk_v04_04.so): every J2534 integer is uint32, so a
message record is 4152 bytes. It is looked for, in this order, at the path given to
load(), at $J2534VK_LIBRARY, by its soname through the dynamic loader's own search
(LD_LIBRARY_PATH, the ldconfig cache), in the system's library folders, and in the build tree
beside this package's source.
"""
import contextlib
import ctypes as C
import os
import sys
import sysconfig
import threading

LIBRARY_FILE = "libj2534vk_v04_04.so"
SONAME = LIBRARY_FILE + ".2"
DATA_SIZE = 4128


class PassThruMsg(C.Structure):
    _fields_ = [("ProtocolID", C.c_uint32), ("RxStatus", C.c_uint32), ("TxFlags", C.c_uint32),
                ("Timestamp", C.c_uint32), ("DataSize", C.c_uint32),
                ("ExtraDataIndex", C.c_uint32), ("Data", C.c_uint8 * DATA_SIZE)]


class SConfig(C.Structure):
    _fields_ = [("Parameter", C.c_uint32), ("Value", C.c_uint32)]


class SConfigList(C.Structure):
    _fields_ = [("NumOfParams", C.c_uint32), ("ConfigPtr", C.POINTER(SConfig))]


class SByteArray(C.Structure):
    _fields_ = [("NumOfBytes", C.c_uint32), ("BytePtr", C.POINTER(C.c_uint8))]


class PassThruDevice(C.Structure):
    _fields_ = [("DeviceName", C.c_char * 80), ("DeviceAvailable", C.c_uint32),
                ("DeviceDLLFWStatus", C.c_uint32), ("DeviceConnectMedia", C.c_uint32),
                ("DeviceConnectSpeed", C.c_uint32), ("DeviceSignalQuality", C.c_uint32),
                ("DeviceSignalStrength", C.c_uint32)]


assert C.sizeof(PassThruMsg) == 4152
assert C.sizeof(PassThruDevice) == 104

_u32, _p32, _msgp, _str = C.c_uint32, C.POINTER(C.c_uint32), C.POINTER(PassThruMsg), C.c_char_p
_PROTOTYPES = {
    "PassThruOpen": [_str, _p32],
    "PassThruClose": [_u32],
    "PassThruConnect": [_u32, _u32, _u32, _u32, _p32],
    "PassThruDisconnect": [_u32],
    "PassThruReadMsgs": [_u32, _msgp, _p32, _u32],
    "PassThruWriteMsgs": [_u32, _msgp, _p32, _u32],
    "PassThruStartPeriodicMsg": [_u32, _msgp, _p32, _u32],
    "PassThruStopPeriodicMsg": [_u32, _u32],
    "PassThruStartMsgFilter": [_u32, _u32, _msgp, _msgp, _msgp, _p32],
    "PassThruStopMsgFilter": [_u32, _u32],
    "PassThruReadVersion": [_u32, _str, _str, _str],
    "PassThruGetLastError": [_str],
    "PassThruIoctl": [_u32, _u32, C.c_void_p, C.c_void_p],
    "PassThruScanForDevices": [_p32],
    "PassThruGetNextDevice": [C.POINTER(PassThruDevice)],
}

_loaded = {}
_lock = threading.Lock()


def candidates(path=None):
    """The files tried, in order; a bare soname is left to the dynamic loader's search."""
    if path:
        return [path]
    found = []
    env = os.environ.get("J2534VK_LIBRARY")
    if env:
        found.append(env)
    found.append(SONAME)
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for folder in ("/usr/lib/" + multiarch, "/usr/lib", "/usr/local/lib/" + multiarch,
                   "/usr/local/lib"):
        found.append(os.path.join(folder, LIBRARY_FILE + ".2"))
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found.append(os.path.join(source, "build", "default", LIBRARY_FILE))
    return found


def load(path=None):
    """The loaded library (one per file); OSError naming every file tried when none loads."""
    tried = candidates(path)
    errors = []
    for f in tried:
        if not path and os.sep in f and not os.path.exists(f):
            errors.append("%s: not found" % f)
            continue
        with _lock:
            lib = _loaded.get(f)
            if lib is None:
                try:
                    lib = C.CDLL(f)
                except OSError as e:
                    errors.append(str(e) if os.sep in f else
                                  "%s: not in the loader's search path" % f)
                    continue
                for name, args in _PROTOTYPES.items():
                    fn = getattr(lib, name)
                    fn.argtypes = args
                    fn.restype = C.c_int32
                _loaded[f] = lib
        return lib
    raise OSError("cannot load the pass-thru library: " + "; ".join(errors) +
                  " (set J2534VK_LIBRARY or pass its path)")


@contextlib.contextmanager
def console_hidden(fds=(1,)):
    """Until its log file is open, a device's console lines go to standard output; this
    sends them to /dev/null for the duration (standard output is the host's own). fds: the
    descriptors hidden (the scan's BLE layer also reports on standard error)."""
    try:
        sys.stdout.flush()
        sys.stderr.flush()
        saved = [os.dup(fd) for fd in fds]
    except (OSError, ValueError):
        yield
        return
    sink = os.open(os.devnull, os.O_WRONLY)
    try:
        C.CDLL(None).fflush(None)
        for fd in fds:
            os.dup2(sink, fd)
        yield
    finally:
        C.CDLL(None).fflush(None)
        for fd, copy in zip(fds, saved):
            os.dup2(copy, fd)
            os.close(copy)
        os.close(sink)
