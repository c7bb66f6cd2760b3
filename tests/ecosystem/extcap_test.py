"""Live capture through the extcap program (tools/extcap/j2534vk): tshark lists its
interfaces and captures the simulated vehicle's broadcast as CAN frames; the dialog's options
reach the VCI; stopping (tshark's end, Ctrl-C) closes the channel and the device.

Wireshark reads WIRESHARK_EXTCAP_DIR only for a user without special rights, so as root
tshark runs as nobody, in a configuration home of its own."""
import os
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import ecotest

EXTCAP_DIR = os.path.join(ecotest.SOURCE, "tools", "extcap")
EXTCAP = os.path.join(EXTCAP_DIR, "j2534vk")


class Extcap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose")
        cls.home = tempfile.mkdtemp(prefix="j2534vk-extcap-")
        os.chmod(cls.home, 0o777)
        ecotest.write_config("VK1", cls.sim.address)
        os.makedirs(os.path.join(cls.home, "Morlint"), mode=0o777)
        with open(os.path.join(ecotest.HOME, "Morlint", "j2534.json")) as f, \
                open(os.path.join(cls.home, "Morlint", "j2534.json"), "w") as g:
            g.write(f.read())
        cls.env = dict(os.environ, HOME=cls.home, XDG_CONFIG_HOME=cls.home,
                       WIRESHARK_EXTCAP_DIR=EXTCAP_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        subprocess.run(["rm", "-rf", cls.home])

    def as_user(self, args, **kw):
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] \
            if os.geteuid() == 0 else []
        return subprocess.run(prefix + args, env=self.env, cwd=self.home, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60, **kw)

    def commands(self):
        return [l.split()[1] for l in self.sim.lines("rx cmd=")]

    def test_tshark_lists_the_interfaces_and_captures_the_vehicle(self):
        listed = self.as_user(["tshark", "-D"]).stdout
        name = "J2534 VCI VK1 (%s)" % self.sim.name
        self.assertIn("j2534vk-0-can (%s, CAN)" % name, listed)
        self.assertIn("j2534vk-0-can_ps (%s, CAN_PS)" % name, listed)
        done = self.as_user(["tshark", "-i", "j2534vk-0-can", "-a", "duration:3", "-T", "fields",
                             "-e", "can.id", "-e", "can.len", "-e", "frame.time_epoch"])
        now = time.time()
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line.split("\t") for line in done.stdout.splitlines()]
        # The vehicle's broadcast: 0C9 (8 bytes) every 20 ms and 3E9 (3 bytes) every 100 ms.
        self.assertEqual({(r[0], r[1]) for r in rows}, {("201", "8"), ("1001", "3")})
        count = {i: sum(r[0] == i for r in rows) for i in ("201", "1001")}
        self.assertGreater(count["201"], 40, count)
        self.assertGreater(count["201"], 3 * count["1001"], count)
        self.assertLess(abs(float(rows[-1][2]) - now), 3.0)
        self.assertEqual(self.commands()[-2:], ["cmd=0x42", "cmd=0x55"])  # closed at the end

    def test_dialog_options_reach_the_vci_and_ctrl_c_closes_it(self):
        config = subprocess.run([EXTCAP, "--extcap-interface", "j2534vk-0-can",
                                 "--extcap-config"], env=self.env, stdout=subprocess.PIPE,
                                text=True, timeout=30).stdout
        self.assertIn("{call=--device}{display=Device}{type=string}{default=%s}" % self.sim.name,
                      config)
        self.assertIn("value {arg=1}{value=500000}{display=500 kbit/s}{default=true}", config)
        self.assertIn("value {arg=1}{value=33333}{display=33.333 kbit/s}{default=false}", config)
        self.assertIn("value {arg=2}{value=can_ps}{display=CAN_PS}{default=false}", config)
        fifo = os.path.join(ecotest.HOME, "extcap-out.pcap")
        capture = os.path.join(ecotest.HOME, "extcap-sim.pcap")
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose", "--pcap", capture) as sim:
            proc = subprocess.Popen([EXTCAP, "--capture", "--extcap-interface", "j2534vk-0-can",
                                     "--fifo", fifo, "--bitrate", "250000", "--protocol",
                                     "can_ps", "--device", sim.name], env=self.env,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(1.5)
            proc.send_signal(signal.SIGINT)
            err = proc.communicate(timeout=10)[1]
            self.assertEqual(proc.returncode, 0, err)
            cmds = [l.split()[1] for l in sim.lines("rx cmd=")]
        with open(fifo, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<IHHiIII", data), (0xA1B2C3D4, 2, 4, 0, 0, 16, 227))
        self.assertGreater((len(data) - 24) // 32, 20)
        self.assertEqual((cmds[:4], cmds[-2:]), (["cmd=0x54", "cmd=0x41", "cmd=0x47", "cmd=0x43"],
                                                  ["cmd=0x42", "cmd=0x55"]))
        # The connect asked for what the dialog chose.
        rows = ecotest.fields(capture, "j2534vk.cmd == 0x41 && j2534vk.direction == 0",
                              "j2534vk.protocol", "j2534vk.baud", "j2534vk.flags")
        self.assertEqual(rows, [["0x00008004", "250000", "0x00000800"]])

if __name__ == "__main__":
    unittest.main()
