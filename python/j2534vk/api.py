"""The J2534 calls as Python objects: a Device holds an open VCI, a Channel a connected protocol.

    with Device("vk0;n127.0.0.5") as dev:
        print(dev.read_version())
        with dev.connect(Protocol.CAN, 500000) as ch:
            ch.start_filter(FilterType.PASS_FILTER, b"\\0\\0\\0\\0", b"\\0\\0\\0\\0")
            ch.write([Message(Protocol.CAN, bytes.fromhex("000007E0023E00"))])
            for msg in ch.read(10, timeout_ms=100):
                print(msg)

Every failing call raises J2534Error with the status and the library's last-error text.
"""
import ctypes as C
import time
from dataclasses import dataclass

from . import library
from .constants import FilterType, Ioctl, Protocol, Status
from .library import PassThruMsg, SByteArray, SConfig, SConfigList


class J2534Error(Exception):
    """A call that did not return STATUS_NOERROR."""

    def __init__(self, function, status, text):
        self.function, self.status, self.text = function, status, text
        try:
            name = Status(status).name
        except ValueError:
            name = "status"
        super().__init__("%s failed: %s (%d): %s" % (function, name, status, text))


@dataclass
class Message:
    """A J2534 message. For CAN protocols data begins with the 4-byte identifier."""
    protocol: int
    data: bytes
    tx_flags: int = 0
    rx_status: int = 0
    timestamp: int = 0  # microseconds, set by the VCI on received messages
    extra_data_index: int = 0

    def to_struct(self, rec=None):
        if len(self.data) > library.DATA_SIZE:
            raise ValueError("a message holds at most %d data bytes" % library.DATA_SIZE)
        rec = rec if rec is not None else PassThruMsg()
        rec.ProtocolID, rec.TxFlags = int(self.protocol), int(self.tx_flags)
        rec.RxStatus, rec.Timestamp = int(self.rx_status), int(self.timestamp)
        rec.DataSize, rec.ExtraDataIndex = len(self.data), int(self.extra_data_index)
        C.memmove(rec.Data, bytes(self.data), len(self.data))
        return rec

    @classmethod
    def from_struct(cls, rec):
        size = min(rec.DataSize, library.DATA_SIZE)
        return cls(rec.ProtocolID, bytes(rec.Data[:size]), rec.TxFlags, rec.RxStatus,
                   rec.Timestamp, rec.ExtraDataIndex)


class VciClock:
    """The VCI's 32-bit microsecond time stamps as host epoch seconds: the VCI's clock is mapped
    onto the host's once, at the first stamp, and carried past its wrap (after about 71
    minutes); a small step back is a message stamped earlier, not a wrap."""

    def __init__(self):
        self.high, self.last, self.offset = 0, 0, None

    def __call__(self, stamp):
        if self.last - stamp > 1 << 31:
            self.high += 1 << 32
        self.last = stamp
        vci = (self.high + stamp) / 1e6
        if self.offset is None:
            self.offset = time.time() - vci
        return self.offset + vci


class _Caller:
    def __init__(self, lib):
        self.lib = lib

    def last_error(self):
        text = C.create_string_buffer(80)
        self.lib.PassThruGetLastError(text)
        return text.value.decode("utf-8", "replace")

    def call(self, name, *args, ok=(Status.STATUS_NOERROR,)):
        status = getattr(self.lib, name)(*args)
        if status not in ok:
            raise J2534Error(name, status, self.last_error())
        return status


class Device(_Caller):
    """An open VCI. name as PassThruOpen takes it; None or "" opens the configuration's
    current device. library_path: the pass-thru library to load (see library.load)."""

    def __init__(self, name=None, library_path=None):
        super().__init__(library.load(library_path))
        device = C.c_uint32(0)
        with library.console_hidden():
            status = self.lib.PassThruOpen(name.encode() if name else None, C.byref(device))
        if status != Status.STATUS_NOERROR:
            raise J2534Error("PassThruOpen", status, self.last_error())
        self.id = device.value

    def close(self):
        if self.id is not None:
            device, self.id = self.id, None
            self.call("PassThruClose", device)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_version(self):
        """(firmware, library, API) version texts."""
        bufs = [C.create_string_buffer(80) for _ in range(3)]
        self.call("PassThruReadVersion", self.id, *bufs)
        return tuple(b.value.decode("utf-8", "replace") for b in bufs)

    def read_vbatt(self):
        """Battery voltage in millivolts."""
        mv = C.c_uint32(0)
        self.call("PassThruIoctl", self.id, Ioctl.READ_VBATT, None, C.byref(mv))
        return mv.value

    def connect(self, protocol, baudrate, flags=0):
        ch = C.c_uint32(0)
        self.call("PassThruConnect", self.id, int(protocol), int(flags), int(baudrate),
                  C.byref(ch))
        return Channel(self, ch.value, protocol)


class Channel(_Caller):
    """A connected protocol channel of a Device."""

    def __init__(self, device, channel_id, protocol):
        super().__init__(device.lib)
        self.device, self.id, self.protocol = device, channel_id, Protocol(protocol)

    def disconnect(self):
        if self.id is not None:
            ch, self.id = self.id, None
            self.call("PassThruDisconnect", ch)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.disconnect()

    def read(self, count=1, timeout_ms=0):
        """Up to count messages, waiting up to timeout_ms; [] when none came."""
        recs = (PassThruMsg * count)()
        n = C.c_uint32(count)
        self.call("PassThruReadMsgs", self.id, recs, C.byref(n), int(timeout_ms),
                  ok=(Status.STATUS_NOERROR, Status.ERR_BUFFER_EMPTY, Status.ERR_TIME_OUT))
        return [Message.from_struct(recs[i]) for i in range(min(n.value, count))]

    def write(self, messages, timeout_ms=0):
        """Sends the messages in one call; the number the VCI accepted."""
        recs = (PassThruMsg * len(messages))()
        for i, m in enumerate(messages):
            m.to_struct(recs[i])
        n = C.c_uint32(len(messages))
        self.call("PassThruWriteMsgs", self.id, recs, C.byref(n), int(timeout_ms))
        return n.value

    def start_periodic(self, message, interval_ms):
        """The VCI sends message every interval_ms; its periodic-message identifier."""
        msg_id = C.c_uint32(0)
        self.call("PassThruStartPeriodicMsg", self.id, C.byref(message.to_struct()),
                  C.byref(msg_id), int(interval_ms))
        return msg_id.value

    def stop_periodic(self, msg_id):
        self.call("PassThruStopPeriodicMsg", self.id, int(msg_id))

    def start_filter(self, filter_type, mask, pattern, flow_control=None, tx_flags=0):
        """A filter on the first bytes of each message; its identifier."""
        def rec(data):
            return C.byref(Message(self.protocol, bytes(data), tx_flags).to_struct())
        flt = C.c_uint32(0)
        self.call("PassThruStartMsgFilter", self.id, int(FilterType(filter_type)), rec(mask),
                  rec(pattern), rec(flow_control) if flow_control is not None else None,
                  C.byref(flt))
        return flt.value

    def stop_filter(self, filter_id):
        self.call("PassThruStopMsgFilter", self.id, int(filter_id))

    def get_config(self, params):
        """{parameter: value} of the given configuration parameters."""
        pairs = (SConfig * len(params))(*[(int(p), 0) for p in params])
        self.ioctl(Ioctl.GET_CONFIG, C.byref(SConfigList(len(params), pairs)))
        return {p.Parameter: p.Value for p in pairs}

    def set_config(self, values):
        """Sets {parameter: value}."""
        pairs = (SConfig * len(values))(*[(int(k), int(v)) for k, v in values.items()])
        self.ioctl(Ioctl.SET_CONFIG, C.byref(SConfigList(len(values), pairs)))

    def ioctl(self, ioctl_id, data_in=None, data_out=None):
        """A raw ioctl on the channel: data_in and data_out are ctypes pointers or None.
        bytes for data_in are passed as an SBYTE_ARRAY."""
        if isinstance(data_in, (bytes, bytearray)):
            buf = (C.c_uint8 * len(data_in)).from_buffer_copy(data_in)
            data_in = C.byref(SByteArray(len(data_in), buf))
        self.call("PassThruIoctl", self.id, int(ioctl_id), data_in, data_out)
