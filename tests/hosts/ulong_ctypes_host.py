#!/usr/bin/python3
"""A J2534 host in the style of public Python wrappers: every J2534 integer is c_ulong.

usage: ulong_ctypes_host.py LIBRARY VCI_SIM [--expect-refusal]

Starts the simulated VCI on its own loopback address and runs a diagnostic session through
LIBRARY. Prints one line per step. Exits 0 when every step gives what a correct library gives.
With --expect-refusal (the uint32 library) it exits 0 when a step is refused before any
request reaches the vehicle bus, as it must: records of the wrong size are never sent.
"""
import ctypes as C
import os
import shutil
import subprocess
import sys
import tempfile

ISO15765, CAN = 6, 5
GET_CONFIG, SET_CONFIG, READ_VBATT = 1, 2, 3
LOOPBACK, ISO15765_BS, ISO15765_STMIN = 0x03, 0x1E, 0x1F
FLOW_CONTROL_FILTER = 3
TX_MSG_TYPE = 0x01
VIN = "WVWZZZ1KZAW000001"


class PassThruMsg(C.Structure):
    _fields_ = [("ProtocolID", C.c_ulong), ("RxStatus", C.c_ulong), ("TxFlags", C.c_ulong),
                ("Timestamp", C.c_ulong), ("DataSize", C.c_ulong),
                ("ExtraDataIndex", C.c_ulong), ("Data", C.c_ubyte * 4128)]


class SConfig(C.Structure):
    _fields_ = [("Parameter", C.c_ulong), ("Value", C.c_ulong)]


class SConfigList(C.Structure):
    _fields_ = [("NumOfParams", C.c_ulong), ("ConfigPtr", C.POINTER(SConfig))]


def msg(data, protocol=ISO15765):
    m = PassThruMsg()
    m.ProtocolID = protocol
    m.DataSize = len(data)
    C.memmove(m.Data, bytes(data), len(data))
    return m


def data_of(m):
    return bytes(m.Data[:m.DataSize])


class Failed(Exception):
    pass


def main():
    library, sim_path = sys.argv[1], sys.argv[2]
    expect_refusal = "--expect-refusal" in sys.argv
    pid = os.getpid()
    address = "127.%d.%d.%d" % (200 + pid % 50, (pid >> 8) & 255, 1 + pid % 250)
    sim = subprocess.Popen([sim_path, "--listen", address, "--vin", VIN, "--verbose"],
                           stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        if not line.startswith("listening"):
            raise Failed("simulator did not start: " + line)
        lib = C.CDLL(library)
        for name in ("PassThruOpen", "PassThruClose", "PassThruConnect", "PassThruDisconnect",
                     "PassThruReadMsgs", "PassThruWriteMsgs", "PassThruStartPeriodicMsg",
                     "PassThruStopPeriodicMsg", "PassThruStartMsgFilter", "PassThruIoctl",
                     "PassThruGetLastError"):
            getattr(lib, name).restype = C.c_long
        status = session(lib, address)
    except Failed as e:
        print("FAILED:", e)
        status = 1
    finally:
        sim.terminate()
        requests = sim.communicate(timeout=10)[0]
    # The simulator prints one line per request; a write to the vehicle is command 0x44.
    sent = [l for l in requests.splitlines() if "cmd=0x44" in l]
    if expect_refusal:
        ok = status != 0 and not sent
        print("refused before the bus" if ok else "NOT refused: %d writes reached the bus"
              % len(sent))
        return 0 if ok else 1
    return status


def session(lib, address):
    def check(name, status, want=0):
        if status != want:
            text = C.create_string_buffer(80)
            lib.PassThruGetLastError(text)
            raise Failed("%s returned %d (%s)" % (name, status, text.value.decode()))
        print(name, "ok")

    device, channel = C.c_ulong(0), C.c_ulong(0)
    check("open", lib.PassThruOpen(("vk0;n" + address).encode(), C.byref(device)))
    check("connect", lib.PassThruConnect(device, ISO15765, 0, 500000, C.byref(channel)))
    if channel.value != (device.value << 16) + 1:
        raise Failed("channel id %#x" % channel.value)

    params = (SConfig * 3)((LOOPBACK, 1), (ISO15765_BS, 8), (ISO15765_STMIN, 20))
    check("SET_CONFIG", lib.PassThruIoctl(channel, SET_CONFIG,
                                          C.byref(SConfigList(3, params)), None))
    asked = (SConfig * 3)((LOOPBACK, 0xAA), (ISO15765_BS, 0xAA), (ISO15765_STMIN, 0xAA))
    check("GET_CONFIG", lib.PassThruIoctl(channel, GET_CONFIG,
                                          C.byref(SConfigList(3, asked)), None))
    got = [(p.Parameter, p.Value) for p in asked]
    if got != [(LOOPBACK, 1), (ISO15765_BS, 8), (ISO15765_STMIN, 20)]:
        raise Failed("GET_CONFIG gave %s" % got)

    mask, pattern = msg([0xFF, 0xFF, 0xFF, 0xFF]), msg([0, 0, 0x07, 0xE8])
    flow = msg([0, 0, 0x07, 0xE0])
    filter_id = C.c_ulong(0xFFFFFFFFFFFFFFFF)
    check("filter", lib.PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, C.byref(mask),
                                               C.byref(pattern), C.byref(flow),
                                               C.byref(filter_id)))
    if filter_id.value >> 32:
        raise Failed("filter id %#x has its upper half left unwritten" % filter_id.value)

    requests = [[0, 0, 7, 0xE0, 0x3E, 0x00], [0, 0, 7, 0xE0, 0x22, 0xF1, 0x90],
                [0, 0, 7, 0xE0, 0x10, 0x03]]
    batch = (PassThruMsg * 3)(*[msg(r) for r in requests])
    count = C.c_ulong(3)
    check("write 3", lib.PassThruWriteMsgs(channel, batch, C.byref(count), 1000))
    if count.value != 3:
        raise Failed("wrote %d" % count.value)

    # Echoes of the three requests and the three answers, in any grouping across reads.
    wanted = [bytes(r) for r in requests] + [
        bytes([0, 0, 7, 0xE8, 0x7E, 0x00]),
        bytes([0, 0, 7, 0xE8, 0x62, 0xF1, 0x90]) + VIN.encode(),
        bytes([0, 0, 7, 0xE8, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4])]
    seen = []
    for _ in range(10):
        if len(seen) >= len(wanted):
            break
        block = (PassThruMsg * 8)()
        n = C.c_ulong(8)
        status = lib.PassThruReadMsgs(channel, block, C.byref(n), 500)
        if status not in (0, 9, 0x10):  # ERR_TIME_OUT, ERR_BUFFER_EMPTY
            check("read", status)
        for m in block[:n.value]:
            if m.ProtocolID != ISO15765 or m.DataSize > 4128:
                raise Failed("record %d/%d garbled" % (m.ProtocolID, m.DataSize))
            if m.RxStatus & ~0xFFFF:
                raise Failed("RxStatus %#x" % m.RxStatus)
            seen.append(data_of(m))
    print("read", len(seen), "messages")
    for w in wanted:
        if w not in seen:
            raise Failed("missing %s in %s" % (w.hex(), [s.hex() for s in seen]))

    # A record whose integer does not fit 32 bits refuses the write, wherever it is in the
    # batch: never cut to a smaller message.
    for field in ("DataSize", "ProtocolID"):
        wide = (PassThruMsg * 3)(*[msg(r) for r in requests])
        setattr(wide[2], field, getattr(wide[2], field) + (1 << 32))
        count = C.c_ulong(3)
        check("wide %s refused" % field,
              lib.PassThruWriteMsgs(channel, wide, C.byref(count), 1000), want=0x0A)
        if count.value != 3:
            raise Failed("a refused write set the count to %d" % count.value)
    block, n = (PassThruMsg * 8)(), C.c_ulong(8)
    status = lib.PassThruReadMsgs(channel, block, C.byref(n), 200)
    if status == 0 and n.value:
        raise Failed("a refused write reached the bus: %s" % data_of(block[0]).hex())

    volts = C.c_ulong(0xFFFFFFFFFFFFFFFF)
    check("READ_VBATT", lib.PassThruIoctl(channel, READ_VBATT, None, C.byref(volts)))
    if volts.value != 12650:
        raise Failed("READ_VBATT gave %#x" % volts.value)

    periodic, period_id = msg([0, 0, 7, 0xE0, 0x3E, 0x80]), C.c_ulong(0xFFFFFFFFFFFFFFFF)
    check("periodic", lib.PassThruStartPeriodicMsg(channel, C.byref(periodic),
                                                   C.byref(period_id), 100))
    if period_id.value >> 32:
        raise Failed("periodic id %#x" % period_id.value)
    check("stop periodic", lib.PassThruStopPeriodicMsg(channel, period_id))

    # A value that does not fit 32 bits is refused, never cut to the open channel.
    check("wide channel refused", lib.PassThruDisconnect(C.c_ulong(channel.value + (1 << 32))),
          want=0x02)
    check("disconnect", lib.PassThruDisconnect(channel))
    check("close", lib.PassThruClose(device))
    return 0


if __name__ == "__main__":
    # The library keeps its configuration and logs in a home of this run's own.
    home = tempfile.mkdtemp(prefix="j2534vk-host-")
    os.environ["XDG_CONFIG_HOME"] = home
    try:
        sys.exit(main())
    finally:
        shutil.rmtree(home, ignore_errors=True)
