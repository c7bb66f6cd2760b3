"""The Wireshark dissector (share/wireshark/j2534vk.lua) in Debian's tshark, on captures that
vci-sim --pcap writes: a scripted J2534 session and firmware flashes over UDP and TCP, decoded
fields compared with what was sent; damaged captures decode without a Lua error."""
import os
import random
import struct
import time
import subprocess
import unittest
import zlib

import ecotest
from j2534vk import Device, FilterType, Ioctl, Message, Param, Protocol, TxFlag

IMAGE_SIZE, FLASH_BASE, BLOCK = 0x70000, 0x8000, 1024


def pcap_packets(path):
    with open(path, "rb") as f:
        data = f.read()
    header, packets, at = data[:24], [], 24
    while at + 16 <= len(data):
        size = struct.unpack_from("<I", data, at + 8)[0]
        packets.append((data[at:at + 16], bytearray(data[at + 16:at + 16 + size])))
        at += 16 + size
    return header, packets


PCAP_HEADER = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)


def ip_packet(proto, sport, dport, l4, payload):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(l4) + len(payload), 1, 0x4000, 64,
                     proto, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2]))
    return bytearray(ip + l4 + payload)


def tcp(sport, dport, payload):
    return ip_packet(6, sport, dport, struct.pack(">HHIIBBHHH", sport, dport, 1000, 1, 0x50,
                                                  0x18, 65535, 0, 0), payload)


def udp(sport, dport, payload):
    return ip_packet(17, sport, dport, struct.pack(">HHHH", sport, dport, 8 + len(payload), 0),
                     payload)


def boot_packet(cmd, data, boot_type=0xFF01):
    head = struct.pack("<HHHII", boot_type, cmd, len(data), 0, 0)
    crc = zlib.crc32(head + data)
    return head + struct.pack("<I", crc) + data


def write_pcap(path, header, packets):
    with open(path, "wb") as f:
        f.write(header)
        for rec, body in packets:
            f.write(rec[:8] + struct.pack("<II", len(body), len(body)) + bytes(body))


class Session(unittest.TestCase):
    """open, connect, filter, write, read, periodic, ioctl, close: every field as sent."""

    @classmethod
    def setUpClass(cls):
        cls.capture = os.path.join(ecotest.HOME, "session.pcap")
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--pcap", cls.capture) as sim, \
                Device(sim.name) as dev:
            cls.vbatt = dev.read_vbatt()
            with dev.connect(Protocol.CAN, 500000) as ch:
                cls.filter_id = ch.start_filter(FilterType.PASS_FILTER, b"\xff\xff\xff\xff",
                                                b"\x18\xda\xf1\x40")
                cls.sent = [Message(Protocol.CAN, bytes.fromhex("18DA40F1023E00"), TxFlag.EXT29),
                            Message(Protocol.CAN, bytes.fromhex("18DA40F10322DD01"),
                                    TxFlag.EXT29)]
                cls.accepted = ch.write(cls.sent, 100)
                cls.read = []
                for _ in range(10):
                    cls.read += ch.read(2, 200)
                    if len(cls.read) >= 2:
                        break
                # The vehicle's broadcast for a second: an answer of several TCP segments.
                ch.start_filter(FilterType.PASS_FILTER, bytes(4), bytes(4))
                time.sleep(1.0)
                cls.read += ch.read(60, 500)
                cls.periodic = Message(Protocol.CAN, bytes.fromhex("000007DF023E80"))
                cls.periodic_id = ch.start_periodic(cls.periodic, 250)
                ch.stop_periodic(cls.periodic_id)
                ch.set_config({Param.LOOPBACK: 1, Param.ISO15765_STMIN: 5})
                cls.config = ch.get_config([Param.DATA_RATE, Param.LOOPBACK])
                ch.ioctl(Ioctl.CLEAR_RX_BUFFER)

    def frames(self, *names):
        return ecotest.fields(self.capture, "j2534vk.cmd", "j2534vk.direction", "j2534vk.cmd",
                              "j2534vk.seq", "j2534vk.status", *names)

    def test_commands_sequence_and_status(self):
        rows = self.frames()
        requests = [(r[1], int(r[2])) for r in rows if r[0] == "0"]
        answers = [(r[1], int(r[2]), r[3]) for r in rows if r[0] == "1"]
        # Reads (0x43) come as often as the answers needed; the rest exactly once, in order.
        self.assertEqual([c for c, _ in requests if c != "0x43"],
                         ["0x54", "0x4a", "0x41", "0x47", "0x44", "0x47", "0x45", "0x46", "0x4a",
                          "0x4a", "0x4a", "0x42", "0x55"])
        # Sequence numbers run 0..6 and wrap; each answer carries its request's number + 1.
        self.assertEqual([s for _, s in requests], [i % 7 for i in range(len(requests))])
        self.assertEqual([(c, s + 1) for c, s in requests], [(c, s) for c, s, _ in answers])
        self.assertTrue(all(st in ("0x0000", "0x0009") for _, _, st in answers), answers)


    def test_connect_filter_write_and_read_records(self):
        rows = ecotest.fields(self.capture, "j2534vk", "j2534vk.direction", "j2534vk.cmd",
                              "j2534vk.protocol", "j2534vk.baud", "j2534vk.filter.type",
                              "j2534vk.filter.mask", "j2534vk.filter.pattern",
                              "j2534vk.filter.id", "j2534vk.msg.protocol",
                              "j2534vk.msg.tx_flags", "j2534vk.msg.data", "j2534vk.msg.timestamp",
                              "j2534vk.accepted", "j2534vk.timeout")
        by = {}
        for r in rows:
            by.setdefault((r[0], r[1]), []).append(r[2:])
        self.assertEqual(by[("0", "0x41")][0][:2], ["0x00000005", "500000"])
        flt = by[("0", "0x47")][0]
        self.assertEqual(flt[2:5], ["1", "ffffffff", "18daf140"])
        self.assertEqual(by[("1", "0x47")][0][5], str(self.filter_id))
        write = by[("0", "0x44")][0]
        self.assertEqual(write[6:9], ["0x00000005,0x00000005", "0x00000100,0x00000100",
                                      ",".join(m.data.hex() for m in self.sent)])
        self.assertEqual(write[11], "100")
        self.assertEqual(by[("1", "0x44")][0][10], str(self.accepted))
        # The answers the read returned, record by record, with their time stamps.
        got = [(d, t) for r in by[("1", "0x43")] if r[8]
               for d, t in zip(r[8].split(","), r[9].split(","))]
        self.assertEqual(got[:len(self.read)],
                         [(m.data.hex(), str(m.timestamp)) for m in self.read])
        self.assertGreaterEqual(len(self.read), 2 + 40)

    def test_periodic_and_ioctls(self):
        rows = ecotest.fields(self.capture, "j2534vk", "j2534vk.direction", "j2534vk.cmd",
                              "j2534vk.interval", "j2534vk.msg.data", "j2534vk.periodic_id",
                              "j2534vk.ioctl", "j2534vk.config.param", "j2534vk.config.value",
                              "j2534vk.vbatt")
        per = [r for r in rows if r[1] == "0x45"]
        self.assertEqual(per[0][2:4], ["250", self.periodic.data.hex()])
        self.assertEqual(per[1][4], str(self.periodic_id))
        stop = [r for r in rows if r[1] == "0x46" and r[0] == "0"]
        self.assertEqual(stop[0][4], str(self.periodic_id))
        io = [(r[0], r[5], r[6], r[7], r[8]) for r in rows if r[1] == "0x4a"]
        self.assertEqual(io, [
            ("0", "0x0003", "", "", ""), ("1", "0x0003", "", "", str(self.vbatt)),
            ("0", "0x0002", "0x00000003,0x0000001f", "1,5", ""), ("1", "0x0002", "", "", ""),
            ("0", "0x0001", "0x00000001,0x00000003", "", ""),
            ("1", "0x0001", "0x00000001,0x00000003",
             "%d,%d" % (self.config[Param.DATA_RATE], self.config[Param.LOOPBACK]), ""),
            ("0", "0x0008", "", "", ""), ("1", "0x0008", "", "", "")])

    def test_greeting_is_dissected(self):
        self.assertEqual(ecotest.fields(self.capture, "j2534vk.greeting", "j2534vk.greeting"),
                         [["VKSIM\\r\\n"]])
        self.assertEqual(ecotest.fields(self.capture, "j2534vk.outside", "frame.number"), [])

    def test_flags_carry_their_bit_names(self):
        rows = ecotest.fields(self.capture, "j2534vk.cmd == 0x44 && j2534vk.direction == 0",
                              "j2534vk.msg.tx_flags.can_29bit_id",
                              "j2534vk.msg.tx_flags.iso15765_frame_pad")
        self.assertEqual(rows[0], ["1,1", "0,0"])
        out = ecotest.tshark(self.capture, "-V", "-Y", "j2534vk.cmd == 0x44")
        self.assertIn("1 .... .... = CAN_29BIT_ID: True", out)

    def test_damaged_captures_never_raise_a_lua_error(self):
        header, packets = pcap_packets(self.capture)
        rng = random.Random(3)
        damaged = []
        for copy in range(6):
            for rec, body in packets:
                body = bytearray(body)
                # Each copy is a TCP connection of its own (another client port).
                side = 22 if struct.unpack_from(">H", body, 20)[0] == 53983 else 20
                struct.pack_into(">H", body, side, struct.unpack_from(">H", body, side)[0] + copy)
                if len(body) > 40 and rng.random() < 0.7:
                    for _ in range(rng.randint(1, 6)):
                        body[rng.randrange(40, len(body))] = rng.randrange(256)
                    if rng.random() < 0.3:
                        del body[rng.randrange(40, len(body)):]
                damaged.append((rec, body))
        path = os.path.join(ecotest.HOME, "damaged.pcap")
        write_pcap(path, header, damaged)
        out = ecotest.tshark(path, "-V")
        for text in ("Lua Error", "dissector fault"):
            self.assertNotIn(text, out, out[max(0, out.find(text) - 2000):out.find(text) + 200])
        self.assertIn("J2534 VCI frame protocol", out)

    def test_malformed_frames_are_marked(self):
        vci, boot = 53983, 50002
        crc_ok = boot_packet(3, b"")
        cases = [
            (tcp(vci, 40001, bytes.fromhex("5543581B") + bytes(40)), "length 7000 above 6144"),
            (tcp(40002, vci, bytes.fromhex("55441C00") + struct.pack("<HHI", 1, 2, 0) +
                 struct.pack("<IIHH", 5, 0, 4, 0) + bytes(8) + b"\0"),
             "message 2: header cut off"),
            (tcp(vci, 40003, bytes.fromhex("55431800") + struct.pack("<HH", 0, 1) +
                 struct.pack("<IIIHH", 5, 0, 7, 200, 0) + bytes(4) + b"\0"),
             "data size 200 beyond the frame"),
            (tcp(vci, 40004, bytes.fromhex("5549010007") + b"\0"),
             "response without a status word"),
            (udp(40005, boot, bytes(10)), "shorter than the 18-byte header"),
            (udp(40006, boot, crc_ok[:14] + b"\1\2\3\4"), "computed 0x%08X" %
             struct.unpack_from("<I", crc_ok, 14)[0]),
            (udp(40007, boot, crc_ok[:4] + struct.pack("<H", 2000) + crc_ok[6:]),
             "data length beyond the packet"),
        ]
        path = os.path.join(ecotest.HOME, "malformed.pcap")
        write_pcap(path, PCAP_HEADER, [(struct.pack("<II", i, 0) + bytes(8), p)
                                        for i, (p, _) in enumerate(cases)])
        rows = ecotest.fields(path, "frame", "_ws.expert.message")
        self.assertEqual(len(rows), len(cases))
        for (_, want), row in zip(cases, rows):
            self.assertIn(want, row[0])


class Diagnostics(unittest.TestCase):
    """A UDS session as a host scripts it: ISO-TP on a CAN channel (the host's flow control,
    a periodic tester present) and whole messages on an ISO 15765 channel. Wireshark's CAN,
    ISO-TP and UDS dissectors decode it with no preference set."""

    @staticmethod
    def frame(can_id, data, ext=False):
        return Message(Protocol.CAN, can_id.to_bytes(4, "big") + bytes.fromhex(data).ljust(8, b"\0"),
                       TxFlag.EXT29 if ext else 0)

    @classmethod
    def setUpClass(cls):
        cls.capture = os.path.join(ecotest.HOME, "uds.pcap")
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--pcap", cls.capture) as sim, \
                Device(sim.name) as dev:
            with dev.connect(Protocol.CAN, 500000, 0x800) as ch:
                ch.start_filter(FilterType.PASS_FILTER, bytes.fromhex("FFFFFFF0"),
                                bytes.fromhex("000007E0"))
                ch.start_filter(FilterType.PASS_FILTER, bytes.fromhex("FFFFFFFF"),
                                bytes.fromhex("18DAF140"))
                # Each request, then the frames it is answered with; 30 00 00 is the host's
                # flow control for the three-frame answer.
                for request, frames in (("021003", 1), ("0322F187", 1), ("300000", 2),
                                        ("023E00", 1)):
                    ch.write([cls.frame(0x7E0, request)])
                    cls.read(ch, frames)
                ch.write([cls.frame(0x18DA40F1, "031902FF", ext=True)])
                cls.read(ch, 1)
                periodic = ch.start_periodic(cls.frame(0x7DF, "023E80"), 100)
                ch.stop_periodic(periodic)
                cls.empty = ch.read(5, 100)  # nothing passes the filters
            with dev.connect(Protocol.ISO15765, 500000) as ch:
                ch.start_filter(FilterType.FLOW_CONTROL_FILTER, b"\xff" * 4,
                                bytes.fromhex("000007E9"), flow_control=bytes.fromhex("000007E1"))
                ch.write([Message(Protocol.ISO15765, bytes.fromhex("000007E122F190"))])
                cls.read(ch, 1)

    @staticmethod
    def read(ch, n):
        got = []
        for _ in range(10):
            got += ch.read(n - len(got), 300)
            if len(got) >= n:
                return got
        raise AssertionError("no answer")

    def test_uds_is_decoded_down_to_the_service(self):
        rows = ecotest.fields(self.capture, "uds", "can.id", "iso15765.message_type", "uds.sid",
                              "uds.reply", "uds.rdbi.data_identifier")
        self.assertEqual([(r[2], r[3]) for r in rows], [
            ("0x10", "0x00"), ("0x10", "0x01"),  # extended session, single frames on 7E0/7E8
            ("0x22", "0x00"), ("0x22", "0x01"),  # F187, the answer reassembled from 3 frames
            ("0x3e", "0x00"), ("0x3e", "0x01"),  # tester present
            ("0x19", "0x00"), ("0x19", "0x01"),  # the body ECU's DTCs, 29-bit identifiers
            ("0x3e", "0x00"),                    # the periodic tester present on 7DF
            ("0x22", "0x00"), ("0x22", "0x01")])  # F190 on an ISO 15765 channel
        self.assertEqual(rows[3][:2], ["2024,2024", "0x02,0x02"])  # the last two frames
        self.assertEqual(rows[3][4], "0xf187")
        self.assertEqual(rows[6][0], "416956657")  # 0x18DA40F1
        self.assertEqual(rows[-1][4], "0xf190")
        # The info column keeps our request and names the service.
        out = ecotest.tshark(self.capture, "-Y", "uds.sid == 0x10")
        self.assertIn("Request Write messages", out)
        self.assertIn("[UDS Request", out)

    def test_connect_flags_and_empty_reads(self):
        self.assertEqual(ecotest.fields(self.capture, "j2534vk.cmd == 0x41 && j2534vk.direction "
                                        "== 0", "j2534vk.flags.can_id_both",
                                        "j2534vk.flags.can_29bit_id"), [["1", "0"], ["0", "0"]])
        # A read that found nothing answers ERR_TIME_OUT: a normal answer, no expert item.
        self.assertEqual(self.empty, [])
        empty = "j2534vk.cmd == 0x43 && j2534vk.status == 0x0009 && j2534vk.count == 0"
        self.assertGreater(len(ecotest.fields(self.capture, empty, "frame.number")), 0)
        self.assertEqual(ecotest.fields(self.capture, empty + " && _ws.expert", "frame.number"),
                         [])


class Flash(unittest.TestCase):
    """vkpt flash and vkpt boot about through the boot loader, over UDP and over TCP."""

    def test_flash_and_about(self):
        image = bytes((i * 13 + (i >> 10)) & 0xFF for i in range(IMAGE_SIZE))
        path = os.path.join(ecotest.HOME, "fw.img")
        with open(path, "wb") as f:
            f.write(image)
        for boot_type, sn, transport in ((0xFF01, "VK7", "udp"), (0xFF04, "S7", "tcp")):
            with self.subTest(transport):
                capture = os.path.join(ecotest.HOME, "flash-%s.pcap" % transport)
                with ecotest.Sim("--boot", "--boot-type", hex(boot_type), "--sn", "4242",
                                 "--pcap", capture, ready="boot loader on") as sim:
                    ecotest.write_config(sn, sim.address)
                    for args in (["flash", path], ["boot", "about"]):
                        done = subprocess.run([ecotest.VKPT, "--lib", os.environ["J2534VK_LIBRARY"]]
                                              + args, stdout=subprocess.PIPE,
                                              stderr=subprocess.STDOUT, text=True, timeout=120)
                        self.assertEqual(done.returncode, 0, done.stdout)
                rows = ecotest.fields(capture, "j2534vkboot", "%s.dstport" % transport,
                                      "j2534vkboot.type", "j2534vkboot.cmd",
                                      "j2534vkboot.address", "j2534vkboot.len",
                                      "j2534vkboot.status", "j2534vkboot.crc_ok",
                                      "j2534vkboot.data", "j2534vkboot.version",
                                      "j2534vkboot.serial")
                requests = [r for r in rows if r[0] in ("50002", "53983")]
                answers = [r for r in rows if r[0] not in ("50002", "53983")]
                # vkpt asks the boot loader (about) once before each of its calls.
                self.assertEqual([r[2] for r in requests],
                                 ["3", "3", "1"] + ["2"] * 448 + ["9", "3", "3", "5"])
                self.assertEqual({r[1] for r in rows}, {"0x%04x" % boot_type})
                blocks = requests[3:451]
                self.assertEqual([int(r[3], 16) for r in blocks],
                                 [FLASH_BASE + BLOCK * i for i in range(448)])
                self.assertEqual(b"".join(bytes.fromhex(r[7]) for r in blocks), image)
                self.assertEqual({r[6] for r in rows}, {"1"})  # every CRC right
                self.assertEqual({r[5] for r in answers}, {"0"})
                self.assertEqual([r[8] for r in answers if r[2] == "3"], ["0x00010203"] * 4)
                self.assertEqual([r[9] for r in answers if r[2] == "5"], ["4242"])


if __name__ == "__main__":
    unittest.main()
