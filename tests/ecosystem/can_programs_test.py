"""python-can's own programs, unchanged, with -i j2534vk against vci-sim: can.logger records
the vehicle's broadcast to .log, .asc, .blf and .csv, can.LogReader reads them back and
can.player replays them into the simulator, and can.viewer shows the vehicle's identifiers in
a terminal (tmux)."""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import can

import ecotest


def broadcasts():
    """{identifier: broadcast entry} of the default vehicle."""
    with open(ecotest.VEHICLE) as f:
        vehicle = json.load(f)
    return {int(b["id"], 16): b for ecu in vehicle["ecus"] for b in ecu.get("broadcast", [])}


def check_broadcast(test, frames):
    """The frames are the vehicle's broadcast: identifiers, lengths and each signal's rule."""
    wanted = broadcasts()
    test.assertEqual({m.arbitration_id for m in frames}, set(wanted))
    for can_id, b in wanted.items():
        seq = [bytes(m.data) for m in frames if m.arbitration_id == can_id]
        test.assertGreaterEqual(len(seq), 3, hex(can_id))
        for data in seq:
            test.assertEqual(len(data), len(b["data"]) // 2)
        for s in b["signals"]:
            if s["kind"] == "checksum":
                for data in seq:
                    rest = sum(data) - data[s["byte"]]
                    test.assertEqual(data[s["byte"]], rest & 0xFF, data.hex())
            elif s["kind"] == "counter":
                counts = [d[s["byte"]] for d in seq]
                steps = {(b - a) % s["modulo"] for a, b in zip(counts, counts[1:])}
                test.assertEqual(steps, {1}, counts)
            elif s["kind"] == "ramp":
                size = s.get("size", 1)
                values = [int.from_bytes(d[s["byte"]:s["byte"] + size], "big") for d in seq]
                for a, v in zip(values, values[1:]):
                    test.assertTrue(s["min"] <= v <= s["max"] and 0 < abs(v - a) <= s["step"],
                                    values)


def can_program(module, *args):
    return [ecotest.PYTHON, "-m", module, "-i", "j2534vk"] + list(args)


class Programs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def record(self, path, seconds=1.5):
        """can.logger on the vehicle for `seconds`; its output."""
        logger = subprocess.Popen(
            can_program("can.logger", "-c", self.sim.name, "-b", "500000", "-f", path),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Recording starts once the bus is open.
        started = ""
        while "Can Logger" not in started and logger.poll() is None:
            started = logger.stdout.readline()
        time.sleep(seconds)
        logger.send_signal(signal.SIGINT)
        out = logger.communicate(timeout=20)[0]
        self.assertEqual(logger.returncode, 0, out)
        return out

    def test_logs_in_every_format_read_back_and_replay(self):
        # The channel and the host's time survive each format; can.player sends the file
        # back into the VCI with the channel it was recorded from.
        for ext, channel in ((".log", "vk0"), (".asc", 0), (".blf", 0), (".csv", None)):
            with self.subTest(ext):
                path = os.path.join(ecotest.HOME, "vehicle" + ext)
                start = time.time()
                out = self.record(path)
                frames = list(can.LogReader(path))
                self.assertGreater(len(frames), 20, out)
                check_broadcast(self, frames)
                self.assertEqual({m.channel for m in frames}, {channel})
                if ext == ".asc":  # relative times after a dated header
                    with open(path) as f:
                        self.assertIn(time.strftime("%Y", time.localtime(start)), f.read(300))
                else:
                    self.assertLess(abs(frames[0].timestamp - start), 2.0, frames[0])
                before = len(self.sim.lines("tx "))
                done = subprocess.run(can_program("can.player", "-c", self.sim.name,
                                                  "--ignore-timestamps", path),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(self.sim.lines("tx ")[before:],
                                 ["tx proto=5 flags=0x0 data=%08X%s" % (
                                     m.arbitration_id, m.data.hex().upper()) for m in frames])

    def test_player_replays_a_log_into_the_vci(self):
        sent = [can.Message(timestamp=0.01 * i, arbitration_id=0x100 + i,
                            is_extended_id=False, data=bytes(range(i, i + 1 + i)))
                for i in range(4)]
        sent.append(can.Message(timestamp=0.05, arbitration_id=0x18DA40F1, is_extended_id=True,
                                data=bytes.fromhex("023E00")))
        path = os.path.join(ecotest.HOME, "replay.asc")
        with can.ASCWriter(path) as w:
            for m in sent:
                w.on_message_received(m)
        before = len(self.sim.lines("tx "))
        done = subprocess.run(can_program("can.player", "-c", self.sim.name, path),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        want = ["tx proto=5 flags=0x%X data=%08X%s" % (0x100 if m.is_extended_id else 0,
                                                       m.arbitration_id, m.data.hex().upper())
                for m in sent]
        self.assertEqual(self.sim.lines("tx ")[before:], want)

    def test_viewer_shows_the_vehicles_identifiers(self):
        tmux = shutil.which("tmux")
        self.assertIsNotNone(tmux, "tmux is missing (scripts/install-deps)")
        socket = "j2534vk-eco-%d" % os.getpid()
        cmd = " ".join(can_program("can.viewer", "-c", "'%s'" % self.sim.name, "-b", "500000"))
        env = dict(os.environ, TERM="xterm")
        subprocess.run([tmux, "-L", socket, "new-session", "-d", "-x", "100", "-y", "30", cmd],
                       check=True, env=env)
        try:
            screen, deadline = "", time.monotonic() + 15
            while time.monotonic() < deadline:
                screen = subprocess.run([tmux, "-L", socket, "capture-pane", "-p"],
                                        stdout=subprocess.PIPE, text=True).stdout
                if "0x0C9" in screen and "0x3E9" in screen:
                    break
                time.sleep(0.2)
            self.assertIn("0x0C9", screen)
            self.assertIn("0x3E9", screen)
        finally:
            subprocess.run([tmux, "-L", socket, "kill-server"], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main()
