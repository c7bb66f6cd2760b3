"""What the ecosystem tests share: the programs under test (from the environment CTest sets),
a simulated VCI per test on a loopback address of its own, a configuration home per process.

Environment: VCI_SIM, VKPT, J2534VK_LIBRARY (also read by the j2534vk package),
J2534VK_DISSECTOR, J2534VK_SOURCE; PYTHONPATH holds the package and its entry point.
"""
import atexit
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("J2534VK_SOURCE", os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
VEHICLE = os.path.join(SOURCE, "share", "vehicle.json")
VCI_SIM = os.environ.get("VCI_SIM", "")
VKPT = os.environ.get("VKPT", "")
DISSECTOR = os.environ.get("J2534VK_DISSECTOR", os.path.join(SOURCE, "share", "wireshark",
                                                              "j2534vk.lua"))
PYTHON = sys.executable

# The library keeps its configuration and logs in a home of this process's own.
HOME = tempfile.mkdtemp(prefix="j2534vk-eco-")
os.environ["XDG_CONFIG_HOME"] = HOME
atexit.register(shutil.rmtree, HOME, ignore_errors=True)
_counter = itertools.count(1)


def unique_loopback():
    pid = os.getpid()
    return "127.%d.%d.%d" % ((pid >> 8) & 255, pid & 255, 1 + (next(_counter) - 1) % 254)


def write_config(sn, address):
    """The configuration's current device: serial number sn on the network at address."""
    folder = os.path.join(HOME, "Morlint")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "j2534.json"), "w") as f:
        json.dump({"current_device": 0, "devices": [
            {"sn": sn, "current_interface": 0, "interface": [{"type": "n", "ip": address}]}]}, f)


class Sim:
    """vci-sim on a fresh loopback address; its standard output goes to a file (read()).
    Usable as a context manager; stop() ends it by its process id."""

    def __init__(self, *args, ready="listening"):
        self.address = unique_loopback()
        self.out_path = os.path.join(HOME, "sim-%s.out" % self.address)
        self.started = time.monotonic()
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen([VCI_SIM, "--listen", self.address] + list(args),
                                         stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while ready not in self.read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("vci-sim did not start: " + self.read())
            time.sleep(0.02)

    @property
    def name(self):
        return "vk0;n" + self.address

    def read(self):
        with open(self.out_path) as f:
            return f.read()

    def lines(self, prefix):
        return [l for l in self.read().splitlines() if l.startswith(prefix)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tshark(capture, *args):
    """tshark's output for the capture with our dissector; fails on a non-zero exit."""
    cmd = ["tshark", "-n", "-X", "lua_script:" + DISSECTOR, "-r", capture] + list(args)
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise AssertionError("tshark failed (%d): %s" % (done.returncode, done.stderr))
    return done.stdout


def fields(capture, display_filter, *names):
    """One list of field texts per packet that matches, in capture order."""
    args = ["-Y", display_filter, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    for n in names:
        args += ["-e", n]
    out = tshark(capture, *args)
    return [line.split("|") for line in out.splitlines()]
