#!/usr/bin/python3
"""Debian's Qt CAN bus host (canbusutil with its passthrucan plugin) against the library.

usage: qt_canbus_host.py CANBUSUTIL LIBRARY VCI_SIM [--expect-refusal]

The simulated VCI streams one known CAN frame (identifier 0x00010203, eight bytes 04..0B).
canbusutil listens through LIBRARY; every frame it prints must be exactly that frame, and it
must end on SIGTERM. With --expect-refusal (the uint32 library) the host must print
no frame and report its configuration refused.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FRAME = "10203   [8]  04 05 06 07 08 09 0A 0B"
WANTED = 20


def main():
    canbusutil, library, sim_path = sys.argv[1:4]
    expect_refusal = "--expect-refusal" in sys.argv
    pid = os.getpid()
    address = "127.%d.%d.%d" % (150 + pid % 50, (pid >> 8) & 255, 1 + pid % 250)
    sim = subprocess.Popen([sim_path, "--listen", address, "--stream", "12"],
                           stdout=subprocess.PIPE, text=True)
    host = None
    try:
        if not sim.stdout.readline().startswith("listening"):
            print("FAILED: simulator did not start")
            return 1
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        host = subprocess.Popen([canbusutil, "-l", "-i", "passthrucan",
                                 "%s%%vk0;n%s" % (library, address)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env)
        frames, other = [], []
        deadline = time.monotonic() + 15
        while len(frames) < WANTED and time.monotonic() < deadline:
            line = host.stdout.readline()
            if not line:
                break
            if line.startswith("- - -"):
                frames.append(line.rstrip("\n"))
            else:
                other.append(line.rstrip("\n"))
                if expect_refusal and "Configuration failed" in line:
                    break
        # On SIGINT canbusutil disconnects, then reports failed reads until it is killed.
        host.send_signal(signal.SIGTERM)
        try:
            rest, _ = host.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
            print("FAILED: canbusutil did not end on SIGTERM")
            return 1
        other += rest.splitlines()
        if expect_refusal:
            refused = any("Configuration failed" in l for l in other)
            print("frames: %d, refused: %s" % (len(frames), refused))
            return 0 if refused and not frames else 1
        bad = [f for f in frames if f.split(None, 3)[3].strip() != FRAME]
        print("frames: %d, wrong: %d, exit: %d" % (len(frames), len(bad), host.returncode))
        for f in bad[:3] + ([] if frames else other[-5:]):
            print("  ", f)
        return 0 if len(frames) == WANTED and not bad else 1
    finally:
        if host and host.poll() is None:
            host.kill()
            host.wait()
        sim.terminate()
        sim.wait(timeout=10)


if __name__ == "__main__":
    # The library keeps its configuration and logs in a home of this run's own.
    home = tempfile.mkdtemp(prefix="j2534vk-host-")
    os.environ["XDG_CONFIG_HOME"] = home
    try:
        sys.exit(main())
    finally:
        shutil.rmtree(home, ignore_errors=True)
