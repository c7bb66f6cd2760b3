"""The python-can bus "j2534vk" and the J2534 package under it, against vci-sim with the
default vehicle (0C9 every 20 ms, 3E9 every 100 ms; ECUs on 7E0/7E8 and 18DA40F1/18DAF140)."""
import os
import re
import subprocess
import time
import unittest

import can

import ecotest
import j2534vk
from j2534vk import constants


def frames(bus, n, timeout=3.0):
    got, deadline = [], time.monotonic() + timeout
    while len(got) < n and time.monotonic() < deadline:
        m = bus.recv(0.5)
        if m is not None:
            got.append(m)
    return got


class Constants(unittest.TestCase):
    def test_enums_are_the_headers_values(self):
        text = ""
        for h in ("j2534_ids.h", "j2534vk_common.h"):
            with open(os.path.join(ecotest.SOURCE, "include", "j2534vk", h)) as f:
                text += f.read()
        header = {n: int(v, 0) for n, v in
                  re.findall(r"^#define (\w+) (0x[0-9A-Fa-f]+|\d+)U?\b", text, re.M)}
        enums = {}
        for cls, prefix in ((constants.Protocol, ""), (constants.ConnectFlag, ""),
                            (constants.TxFlag, "TXFLAG_"), (constants.RxStatus, "RXSTATUS_"),
                            (constants.FilterType, ""), (constants.Ioctl, ""),
                            (constants.Param, ""), (constants.Status, "")):
            for name, member in cls.__members__.items():
                key = prefix + ("7F78_IGN" if name == "IGN_7F78" else name)
                enums[key] = int(member)
        wrong = {k: (v, header.get(k)) for k, v in enums.items() if header.get(k) != v}
        self.assertEqual(wrong, {})
        # Every identifier of the header is offered, except layout constants.
        missing = set(header) - set(enums) - {"PT_MSG_DATA_SIZE", "ANALOG_IN_FIRST",
                                              "ANALOG_IN_LAST", "TXFLAG_PRIO_SHIFT",
                                              "RXSTATUS_PRIO_SHIFT"}
        self.assertEqual(missing, set())


class Bus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def bus(self, **kw):
        bus = can.Bus(interface="j2534vk", channel=self.sim.name, bitrate=500000, **kw)
        self.addCleanup(bus.shutdown)
        return bus

    def tx_lines(self):
        return self.sim.lines("tx ")

    def test_receives_the_vehicle_with_host_time_stamps_and_a_short_channel(self):
        bus = self.bus()
        got = frames(bus, 12)
        now = time.time()
        self.assertEqual({m.arbitration_id for m in got}, {0x0C9, 0x3E9})
        for m in got:
            self.assertEqual(len(m.data), 8 if m.arbitration_id == 0x0C9 else 3)
            self.assertFalse(m.is_extended_id or m.is_remote_frame or m.is_error_frame)
            self.assertTrue(m.is_rx)
            self.assertEqual(m.channel, "vk0")
        # Seconds since the epoch, as the host's clock has them, spaced as the VCI saw them.
        stamps = [m.timestamp for m in got]
        self.assertEqual(stamps, sorted(stamps))
        self.assertLess(abs(stamps[-1] - now), 1.0, (stamps[-1], now))
        c9 = [m.timestamp for m in got if m.arbitration_id == 0x0C9]
        self.assertTrue(all(0.005 < b - a < 0.2 for a, b in zip(c9, c9[1:])), c9)

    def test_time_stamps_carry_on_past_the_vcis_32_bit_wrap(self):
        bus = self.bus()
        stamps = [bus._to_can(j2534vk.Message(j2534vk.Protocol.CAN, bytes(5), timestamp=t))
                  .timestamp for t in (0xFFFFFF00, 0xFFFFFE00, 0x100, 0x80)]
        first = stamps[0]
        self.assertLess(abs(first - time.time()), 1.0)
        self.assertEqual([round((t - first) * 1e6) for t in stamps],
                         [0, -0x100, 0x200, 0x180])

    def test_recv_time_out_is_honoured(self):
        bus = self.bus(can_filters=[{"can_id": 0x555, "can_mask": 0x7FF}])
        for timeout in (0, 0.3):
            start = time.monotonic()
            self.assertIsNone(bus.recv(timeout))
            took = time.monotonic() - start
            self.assertGreaterEqual(took, timeout)
            self.assertLess(took, timeout + 1.0)

    def test_filters_become_pass_filters_and_none_passes_all(self):
        bus = self.bus(can_filters=[{"can_id": 0x3E9, "can_mask": 0x7FF}])
        self.assertEqual({m.arbitration_id for m in frames(bus, 4)}, {0x3E9})
        bus.set_filters(None)
        self.assertEqual({m.arbitration_id for m in frames(bus, 12)}, {0x0C9, 0x3E9})

    def test_send_standard_and_extended_identifiers(self):
        bus = self.bus(can_filters=[{"can_id": 0x7E8, "can_mask": 0x7FF, "extended": False},
                                    {"can_id": 0x18DAF140, "can_mask": 0x1FFFFFFF,
                                     "extended": True}])
        bus.send(can.Message(arbitration_id=0x7E0, data=[2, 0x3E, 0, 0, 0, 0, 0, 0],
                             is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x18DA40F1, data=[2, 0x3E, 0], is_extended_id=True))
        got = frames(bus, 2)
        answers = {(m.arbitration_id, m.is_extended_id, bytes(m.data[:3])) for m in got}
        self.assertEqual(answers, {(0x7E8, False, b"\x02\x7e\x00"),
                                   (0x18DAF140, True, b"\x02\x7e\x00")})
        sent = self.tx_lines()[-2:]
        self.assertEqual(sent, ["tx proto=5 flags=0x0 data=000007E0023E000000000000",
                                "tx proto=5 flags=0x100 data=18DA40F1023E00"])

    def test_remote_error_and_fd_frames_are_refused_before_the_vci(self):
        bus = self.bus()
        before = len(self.tx_lines())
        for kw, word in (({"is_remote_frame": True}, "remote"),
                         ({"is_error_frame": True}, "error frames"),
                         ({"is_fd": True, "data": bytes(12)}, "CAN FD")):
            with self.subTest(word):
                with self.assertRaisesRegex(can.CanOperationError, word):
                    bus.send(can.Message(arbitration_id=0x123, **kw))
        self.assertEqual(len(self.tx_lines()), before)

    def test_periodic_messages_run_in_the_vci(self):
        bus = self.bus(receive_own_messages=True,
                       can_filters=[{"can_id": 0x123, "can_mask": 0x7FF}])
        task = bus.send_periodic(can.Message(arbitration_id=0x123, data=[1, 2, 3],
                                             is_extended_id=False), 0.05)
        echoes = frames(bus, 3)
        self.assertEqual([(m.arbitration_id, bytes(m.data), m.is_rx) for m in echoes],
                         [(0x123, b"\x01\x02\x03", False)] * 3)
        written = len(self.tx_lines())
        task.stop()
        self.assertEqual(self.periodic_requests()[-2:], ["cmd=0x45", "cmd=0x46"])
        self.assertEqual(len(self.tx_lines()), written)  # the VCI repeats, not the host
        # A duration ends the task in the VCI by itself.
        before = len(self.periodic_requests())
        bus.send_periodic(can.Message(arbitration_id=0x124, data=[4]), 0.05, duration=0.2)
        deadline = time.monotonic() + 10
        while len(self.periodic_requests()) < before + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.periodic_requests()[-2:], ["cmd=0x45", "cmd=0x46"])

    def periodic_requests(self):
        return [l.split()[1] for l in self.sim.lines("rx cmd=0x4") if "cmd=0x45" in l or
                "cmd=0x46" in l]

    def test_shutdown_disconnects_and_closes_once(self):
        bus = can.Bus(interface="j2534vk", channel=self.sim.name, bitrate=500000)
        bus.send_periodic(can.Message(arbitration_id=0x125, data=[5]), 0.1)
        bus.shutdown()
        bus.shutdown()
        cmds = [l.split()[1] for l in self.sim.lines("rx cmd=")][-3:]
        self.assertEqual(cmds, ["cmd=0x46", "cmd=0x42", "cmd=0x55"])
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            bus.recv(0)

    def test_channel_names(self):
        scan = os.path.join(ecotest.HOME, "vkpt")
        os.makedirs(scan, exist_ok=True)
        with open(os.path.join(scan, "last_scan"), "w") as f:
            f.write("vk0;n127.0.0.0\n%s\n" % self.sim.name)
        ecotest.write_config("VK1", self.sim.address)
        for channel in ("", None, "1", 1):
            with self.subTest(channel=channel):
                bus = can.Bus(interface="j2534vk", channel=channel)
                self.assertEqual(len(frames(bus, 1)), 1)
                bus.shutdown()
        free = ecotest.unique_loopback()
        for channel, error, text in (
                ("vk0;n" + free, can.CanInitializationError,
                 r"^PassThruOpen failed: ERR_DEVICE_NOT_CONNECTED \(8\): Connect timeout \(2s\) "
                 r"or fail \[Error Code 8\]$"),
                ("vk0;q1", can.CanInitializationError, r"^PassThruOpen failed: "),
                ("7", can.CanInitializationError, r"^channel 7: the last scan found no device 7$"),
                ("0000", can.CanInitializationError, r"found no device 0000")):
            with self.subTest(channel=channel):
                with self.assertRaisesRegex(error, text):
                    can.Bus(interface="j2534vk", channel=channel)
        os.remove(os.path.join(scan, "last_scan"))
        with self.assertRaisesRegex(can.CanInitializationError, "no scan yet"):
            can.Bus(interface="j2534vk", channel="0")
        with self.assertRaisesRegex(can.CanInterfaceNotImplementedError, "cannot load"):
            can.Bus(interface="j2534vk", channel=self.sim.name, library="/nonexistent/lib.so")
        with self.assertRaisesRegex(can.CanInterfaceNotImplementedError, "CAN FD"):
            can.Bus(interface="j2534vk", channel=self.sim.name, fd=True)


class Conventions(unittest.TestCase):
    """What python-can's own interfaces do, one row each: discovery, flushing, bit rates,
    configuration-file values, clean-up after a failed creation, identifiers, finding the
    library."""

    @classmethod
    def setUpClass(cls):
        cls.sim = ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def commands(self):
        return [l.split()[1] for l in self.sim.lines("rx cmd=")]

    def detect(self):
        ecotest.write_config("VK1", self.sim.address)
        found = can.detect_available_configs(interfaces=["j2534vk"])
        self.assertIn({"interface": "j2534vk", "channel": self.sim.name}, found)
        with can.Bus(**found[found.index({"interface": "j2534vk", "channel": self.sim.name})]) \
                as bus:
            self.assertIsNotNone(bus.recv(2))

    def flush(self):
        capture = os.path.join(ecotest.HOME, "flush.pcap")
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--pcap", capture) as sim, \
                can.Bus(interface="j2534vk", channel=sim.name) as bus:
            bus.flush_tx_buffer()
        ioctls = ecotest.fields(capture, "j2534vk.direction == 0 && j2534vk.cmd == 0x4a",
                                "j2534vk.ioctl")
        self.assertEqual(ioctls, [["0x000a"], ["0x0007"]])  # the filters, CLEAR_TX_BUFFER

    def bitrates(self):
        before = self.commands()
        for rate in (123, 500001, "0"):
            with self.assertRaisesRegex(can.CanInitializationError, "bitrate"):
                can.Bus(interface="j2534vk", channel=self.sim.name, bitrate=rate)
        self.assertEqual(self.commands(), before)  # refused before the VCI is opened
        for rate in ("125000", 250000, 1000000):
            with can.Bus(interface="j2534vk", channel=self.sim.name, bitrate=rate) as bus:
                self.assertEqual(bus._channel.get_config([j2534vk.Param.DATA_RATE]),
                                 {j2534vk.Param.DATA_RATE: int(rate)})

    def config_file_values(self):
        # python-can hands a configuration file's values over as text: ~/.canrc itself...
        home = os.path.join(ecotest.HOME, "canrc-home")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, ".canrc"), "w") as f:
            f.write("[default]\ninterface = j2534vk\nchannel = %s\nbitrate = 250000\n"
                    "receive_own_messages = False\n" % self.sim.name)
        code = ("import can, j2534vk; bus = can.Bus(); P = j2534vk.Param; "
                "print(sorted(bus._channel.get_config([P.DATA_RATE, P.LOOPBACK]).items())); "
                "bus.shutdown()")
        done = subprocess.run([ecotest.PYTHON, "-c", code], env=dict(os.environ, HOME=home),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        self.assertEqual(done.stdout.strip(), "[(1, 250000), (3, 0)]", done.stdout)
        # ...and the texts one by one.
        for text, loopback in (("False", 0), ("false", 0), ("0", 0), ("True", 1), ("1", 1)):
            with can.Bus(interface="j2534vk", channel=self.sim.name,
                         receive_own_messages=text, bitrate="500000", fd="False") as bus:
                self.assertEqual(bus._channel.get_config([j2534vk.Param.LOOPBACK]),
                                 {j2534vk.Param.LOOPBACK: loopback}, text)

    def cleanup(self):
        for filters in ([{"can_id": 0x123, "can_mask": 1 << 40}], [{"can_mask": 0x7FF}]):
            before = len(self.commands())
            with self.assertRaises(can.CanInitializationError):
                can.Bus(interface="j2534vk", channel=self.sim.name, can_filters=filters)
            self.assertEqual(self.commands()[before:][-2:], ["cmd=0x42", "cmd=0x55"])
        # The slot is free again: the next bus is device 0.
        with can.Bus(interface="j2534vk", channel=self.sim.name) as bus:
            self.assertEqual(bus.channel, "vk0")

    def identifiers(self):
        with can.Bus(interface="j2534vk", channel=self.sim.name) as bus:
            before = len(self.sim.lines("tx "))
            for can_id, ext in ((0x800, False), (-1, False), (0x20000000, True)):
                with self.assertRaisesRegex(can.CanOperationError, "identifier"):
                    bus.send(can.Message(arbitration_id=can_id, is_extended_id=ext, data=[1],
                                         check=False))
            with self.assertRaisesRegex(can.CanOperationError, "identifier"):
                bus.send_periodic(can.Message(arbitration_id=0x800, is_extended_id=False), 0.1)
            bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False, data=[1]))
            bus.send(can.Message(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=[2]))
            self.assertEqual(self.sim.lines("tx ")[before:],
                             ["tx proto=5 flags=0x0 data=000007FF01",
                              "tx proto=5 flags=0x100 data=1FFFFFFF02"])

    def library_search(self):
        # LD_LIBRARY_PATH reaches the loader; the fixed paths come after it.
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.environ["J2534VK_LIBRARY"]))
        del env["J2534VK_LIBRARY"]
        code = ("import j2534vk.library as l; lib = l.load(); print(lib._name); "
                "print([x.split()[-1] for x in open('/proc/self/maps') if 'libj2534vk' in x][0])")
        done = subprocess.run([ecotest.PYTHON, "-c", code], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        name, path = done.stdout.split()
        self.assertEqual(name, "libj2534vk_v04_04.so.2")
        self.assertEqual(os.path.realpath(path), os.path.realpath(os.environ["J2534VK_LIBRARY"]))
        self.assertEqual(j2534vk.library.candidates()[:2],
                         [os.environ["J2534VK_LIBRARY"], "libj2534vk_v04_04.so.2"])

    def test_conventions(self):
        for row in (self.detect, self.flush, self.bitrates, self.config_file_values,
                    self.cleanup, self.identifiers, self.library_search):
            with self.subTest(row.__name__):
                row()


class Api(unittest.TestCase):
    """The J2534 calls themselves: values and errors as the library gives them."""

    def test_calls_and_errors(self):
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose") as sim, \
                j2534vk.Device(sim.name) as dev:
            self.assertEqual(dev.read_version(), ("FW:1203;HW:00001A2B;SN:345", "2.0.0.213",
                                                  "04.04"))
            self.assertEqual(dev.read_vbatt(), 12650)
            with dev.connect(j2534vk.Protocol.CAN, 250000) as ch:
                self.assertEqual(ch.get_config([j2534vk.Param.DATA_RATE]),
                                 {j2534vk.Param.DATA_RATE: 250000})
                with self.assertRaises(j2534vk.J2534Error) as e:
                    ch.write([j2534vk.Message(j2534vk.Protocol.CAN, b"")])
                self.assertEqual((e.exception.status, e.exception.function),
                                 (j2534vk.Status.ERR_INVALID_MSG, "PassThruWriteMsgs"))
                self.assertEqual(str(e.exception), "PassThruWriteMsgs failed: ERR_INVALID_MSG "
                                 "(10): ERR_INVALID_MSG")
                self.assertEqual(ch.read(5, 0), [])  # no filter: nothing passes


if __name__ == "__main__":
    unittest.main()
