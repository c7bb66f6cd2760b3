"""A python-can bus over a VCI: can.Bus(interface="j2534vk", channel="vk0;n127.0.0.5").

channel is a device name as PassThruOpen takes it, "" or None for the configuration's current
device, or a number N for entry N of the last `vkpt scan`. The bus connects one CAN channel
that takes 11-bit and 29-bit identifiers. Its messages carry the short channel "vk<slot>"
(the library's device number), which every python-can log format keeps, and host time
stamps in seconds since the epoch.
"""
import ctypes as C
import os
import threading
import time

import can
from can.broadcastmanager import (LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                                  RestartableCyclicTaskABC)

from . import library
from .api import Device, J2534Error, Message, VciClock
from .constants import (ConnectFlag, FilterType, Ioctl, Param, Protocol, RxStatus, Status,
                        TxFlag)

READ_SLICE_MS = 100  # a blocking read holds the device; other threads get a turn this often
READ_BLOCK = 32
MAX_FILTERS = 10  # pass filters a channel keeps; with more the bus filters in software
SCAN_MAX = 32
# The CAN bit rates the VCI runs a channel at.
CAN_BITRATES = (33333, 50000, 83333, 100000, 125000, 250000, 500000, 800000, 1000000)
MAX_STANDARD_ID, MAX_EXTENDED_ID = 0x7FF, 0x1FFFFFFF


def scanned_device_name(index):
    """Entry `index` of the last `vkpt scan` ($XDG_CONFIG_HOME/vkpt/last_scan)."""
    base = os.environ.get("XDG_CONFIG_HOME") or (
        os.path.join(os.environ["HOME"], ".config") if os.environ.get("HOME") else "")
    path = os.path.join(base, "vkpt", "last_scan") if base else ""
    try:
        with open(path) as f:
            names = [line.rstrip("\n") for line in f][:SCAN_MAX]
    except OSError:
        raise can.CanInitializationError(
            "channel %s: no scan yet (run vkpt scan)" % index) from None
    n = int(index) if len(str(index)) <= 3 else SCAN_MAX
    if n >= len(names):
        raise can.CanInitializationError(
            "channel %s: the last scan found no device %s" % (index, index))
    return names[n]


def _device_name(channel):
    if channel is None or channel == "":
        return None
    if isinstance(channel, int) or str(channel).isdigit():
        return scanned_device_name(str(channel))
    return str(channel)


def _id_bytes(can_id):
    return can_id.to_bytes(4, "big")


def _value(v):
    """A value as python-can reads it from a configuration file (where everything is text)."""
    if not isinstance(v, str):
        return v
    cast = getattr(can.util, "cast_from_string", None)
    if cast is not None:
        return cast(v)
    text = v.strip()
    if text.lstrip("+-").isdigit():
        return int(text)
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    return v


def _flag(v):
    v = _value(v)
    # python-can's rule for its own flags ("fd"): everything but 0 and False is on.
    return v not in ("0", "False", "false", False, 0, None)


def _bitrate(v):
    try:
        rate = int(_value(v))
    except (TypeError, ValueError):
        raise can.CanInitializationError("bitrate %r is not a number" % (v,)) from None
    if rate not in CAN_BITRATES:
        raise can.CanInitializationError(
            "bitrate %d is not one the VCI runs CAN at (%s)" %
            (rate, ", ".join(str(r) for r in CAN_BITRATES)))
    return rate


class J2534VKBus(can.BusABC):
    """python-can bus on one CAN channel of a VCI."""

    def __init__(self, channel=None, can_filters=None, bitrate=500000,
                 receive_own_messages=False, fd=False, library=None, **kwargs):
        if _flag(fd):
            raise can.CanInterfaceNotImplementedError("CAN FD is not offered by this interface")
        bitrate = _bitrate(bitrate)
        receive_own_messages = _flag(receive_own_messages)
        name = _device_name(channel)
        self._lock = threading.Lock()
        self._device = self._channel = None
        self._clock = VciClock()
        self._software_filters = False
        # Whatever fails after the open closes the device again.
        try:
            self._device = Device(name, library)
            self._channel = self._device.connect(Protocol.CAN, bitrate, ConnectFlag.CAN_ID_BOTH)
            if receive_own_messages:
                self._channel.set_config({Param.LOOPBACK: 1})
            self.channel = "vk%d" % self._device.id
            self.channel_info = "j2534vk %s (%s)" % (self.channel, name or "current device")
            super().__init__(channel=self.channel, can_filters=can_filters, **kwargs)
        except BaseException as e:
            self._close_quietly()
            if isinstance(e, OSError):
                raise can.CanInterfaceNotImplementedError(str(e)) from None
            if isinstance(e, J2534Error):
                raise can.CanInitializationError(str(e), e.status) from None
            if isinstance(e, can.CanInitializationError) or not isinstance(e, Exception):
                raise
            raise can.CanInitializationError("%s: %s" % (type(e).__name__, e),
                                             getattr(e, "error_code", None)) from None

    @staticmethod
    def _detect_available_configs():
        """The VCIs the library's scan finds (open ones, configured ones, default addresses,
        BLE), each as a configuration can.Bus takes."""
        try:
            lib = library.load()
        except OSError:
            return []
        count = C.c_uint32(0)
        with library.console_hidden((1, 2)):
            if lib.PassThruScanForDevices(C.byref(count)) != Status.STATUS_NOERROR:
                return []
            found = []
            for _ in range(count.value):
                dev = library.PassThruDevice()
                if lib.PassThruGetNextDevice(C.byref(dev)) != Status.STATUS_NOERROR:
                    break
                found.append({"interface": "j2534vk",
                              "channel": dev.DeviceName.decode("utf-8", "replace")})
        return found

    # Filters: J2534 pass filters on the identifier bytes; none set means pass-all.
    def _apply_filters(self, filters):
        with self._lock:
            try:
                self._live().ioctl(Ioctl.CLEAR_MSG_FILTERS)
                pairs = [(0, 0)]
                self._software_filters = bool(filters)
                if filters and len(filters) <= MAX_FILTERS:
                    pairs = [(f["can_mask"], f["can_id"] & f["can_mask"]) for f in filters]
                for mask, pattern in pairs:
                    self._channel.start_filter(FilterType.PASS_FILTER, _id_bytes(mask),
                                               _id_bytes(pattern))
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from None

    def _live(self):
        if self._channel is None:
            raise can.CanOperationError("the bus is shut down")
        return self._channel

    def flush_tx_buffer(self):
        """Drops what the VCI still holds to send on the channel (CLEAR_TX_BUFFER)."""
        with self._lock:
            try:
                self._live().ioctl(Ioctl.CLEAR_TX_BUFFER)
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from None

    def send(self, msg, timeout=None):
        data = self._frame(msg)
        with self._lock:
            try:
                sent = self._live().write([data], int((timeout or 0) * 1000))
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from None
        if sent != 1:
            raise can.CanOperationError("the VCI accepted no message")

    @staticmethod
    def _frame(msg):
        if msg.is_remote_frame:
            raise can.CanOperationError("remote frames cannot be sent through J2534")
        if msg.is_error_frame:
            raise can.CanOperationError("error frames cannot be sent through J2534")
        if msg.is_fd:
            raise can.CanOperationError("CAN FD frames are not offered by this interface")
        top = MAX_EXTENDED_ID if msg.is_extended_id else MAX_STANDARD_ID
        if not 0 <= msg.arbitration_id <= top:
            raise can.CanOperationError("identifier 0x%X does not fit %s (at most 0x%X)" % (
                msg.arbitration_id, "29 bits" if msg.is_extended_id else "11 bits", top))
        if len(msg.data) > 8:
            raise can.CanOperationError("%d data bytes: a CAN frame holds at most 8" %
                                        len(msg.data))
        flags = TxFlag.EXT29 if msg.is_extended_id else 0
        return Message(Protocol.CAN, _id_bytes(msg.arbitration_id) + bytes(msg.data), flags)

    def _recv_internal(self, timeout):
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0)
        while True:
            left = READ_SLICE_MS if deadline is None else \
                min(READ_SLICE_MS, max(0, int((deadline - time.monotonic()) * 1000)))
            with self._lock:
                try:
                    got = self._live().read(1, left)
                except J2534Error as e:
                    raise can.CanOperationError(str(e), e.status) from None
            for m in got:
                msg = self._to_can(m)
                if msg is not None:
                    return msg, not self._software_filters
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _to_can(self, m):
        if len(m.data) < 4:
            return None
        return can.Message(timestamp=self._clock(m.timestamp),
                           arbitration_id=int.from_bytes(m.data[:4], "big") & 0x1FFFFFFF,
                           is_extended_id=bool(m.rx_status & RxStatus.EXT29),
                           data=m.data[4:12], dlc=min(len(m.data) - 4, 8),
                           is_rx=not m.rx_status & RxStatus.TX_DONE, channel=self.channel)

    def _send_periodic_internal(self, msgs, period, duration=None):
        if isinstance(msgs, can.Message):
            msgs = [msgs]
        if len(msgs) != 1:  # the VCI repeats one message; sequences take python-can's thread
            return super()._send_periodic_internal(msgs, period, duration)
        return PeriodicTask(self, msgs[0], period, duration)

    def shutdown(self):
        super().shutdown()
        self._close_quietly()

    def _close_quietly(self):
        for step in ((self._channel.disconnect if self._channel else None),
                     (self._device.close if self._device else None)):
            try:
                if step:
                    step()
            except J2534Error:
                pass
        self._channel = self._device = None


class PeriodicTask(LimitedDurationCyclicSendTaskABC, ModifiableCyclicTaskABC,
                   RestartableCyclicTaskABC):
    """A message the VCI repeats (PassThruStartPeriodicMsg)."""

    def __init__(self, bus, msg, period, duration):
        LimitedDurationCyclicSendTaskABC.__init__(self, [msg], period, duration)
        self._bus, self._id, self._timer = bus, None, None
        self.start()

    def start(self):
        if self._id is not None:
            return
        frame = J2534VKBus._frame(self.messages[0])
        with self._bus._lock:
            try:
                self._id = self._bus._live().start_periodic(frame,
                                                             max(1, round(self.period * 1000)))
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from None
        if self.duration:
            self._timer = threading.Timer(self.duration, self.stop)
            self._timer.daemon = True
            self._timer.start()

    def stop(self):
        if self._timer:
            self._timer.cancel()
            self._timer = None
        if self._id is None or self._bus._channel is None:
            return
        msg_id, self._id = self._id, None
        with self._bus._lock:
            try:
                self._bus._channel.stop_periodic(msg_id)
            except J2534Error as e:
                raise can.CanOperationError(str(e), e.status) from None

    def modify_data(self, messages):
        ModifiableCyclicTaskABC.modify_data(self, messages)
        if self._id is not None:
            self.stop()
            self.start()
