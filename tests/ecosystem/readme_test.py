"""The README's python-can, Wireshark and live-capture recipes (the blocks after
"<!-- recipe: NAME -->"), run as they stand against vci-sim: only the address, the source
paths and the build tree's programs are put in."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import ecotest

README = os.path.join(ecotest.SOURCE, "README.md")
EXTCAP_DIR = os.path.join(ecotest.SOURCE, "tools", "extcap")


def recipes():
    with open(README) as f:
        text = f.read()
    return {m.group(1): m.group(2) for m in
            re.finditer(r"<!-- recipe: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S)}


class Recipes(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="j2534vk-recipe-")
        os.chmod(self.work, 0o777)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def run_recipe(self, name, address, as_user=False):
        script = recipes()[name]
        script = script.replace("127.0.0.5", address)
        script = script.replace("share/", os.path.join(ecotest.SOURCE, "share") + "/")
        script = script.replace("tshark ", "tshark -X lua_script:%s " % ecotest.DISSECTOR)
        path = ":".join([os.path.dirname(ecotest.VCI_SIM), os.path.dirname(ecotest.VKPT),
                         "/usr/bin", "/bin"])
        env = dict(os.environ, PATH=path, HOME=self.work, XDG_CONFIG_HOME=self.work,
                   WIRESHARK_EXTCAP_DIR=EXTCAP_DIR)
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] \
            if as_user and os.geteuid() == 0 else []
        done = subprocess.run(prefix + ["bash", "-euo", "pipefail", "-c", script], env=env,
                              cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)
        return done.stdout

    def test_python_can(self):
        with ecotest.Sim("--vehicle", ecotest.VEHICLE, "--verbose") as sim:
            out = self.run_recipe("python-can", sim.address)
            replayed = sim.lines("tx ")
        self.assertIn("Channel: vk0", out)
        self.assertGreater(len(replayed), 20)
        self.assertTrue(all(l.startswith("tx proto=5 flags=0x0 data=00000") for l in replayed))

    def test_wireshark(self):
        out = self.run_recipe("wireshark", ecotest.unique_loopback())
        sids = [line.split("\t")[1:] for line in out.splitlines() if re.match(r"\d+\t0x", line)]
        self.assertEqual(sids, [["0x10", "0x00"], ["0x10", "0x01"], ["0x22", "0x00"],
                                ["0x22", "0x01"]])
        self.assertIn("ISO15765_FRAME_PAD: True", out)
        self.assertIn("Data Identifier: 0xf187", out)

    def test_live_capture(self):
        with ecotest.Sim("--vehicle", ecotest.VEHICLE) as sim:
            os.makedirs(os.path.join(self.work, "Morlint"), mode=0o777)
            with open(os.path.join(self.work, "Morlint", "j2534.json"), "w") as f:
                f.write('{"current_device": 0, "devices": [{"sn": "VK1", "current_interface": 0,'
                        ' "interface": [{"type": "n", "ip": "%s"}]}]}' % sim.address)
            os.chmod(os.path.join(self.work, "Morlint", "j2534.json"), 0o666)
            out = self.run_recipe("live-capture", sim.address, as_user=True)
        self.assertIn("j2534vk-0-can (J2534 VCI VK1 (%s), CAN)" % sim.name, out)
        ids = [line.split("\t")[1] for line in out.splitlines() if line.count("\t") == 2]
        self.assertGreater(ids.count("201"), 40)
        self.assertGreater(ids.count("1001"), 5)


if __name__ == "__main__":
    unittest.main()
