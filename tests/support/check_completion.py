#!/usr/bin/env python3
"""Checks vkpt's bash completion against vkpt --help: it offers every command of the help, and
for each command exactly the options that command's help shows (short and long), besides the
options of every command, and for -p exactly the protocols the help names. Device names of the
last scan hold a ';', which ends a shell command: they must be inserted quoted.

    check_completion.py VKPT COMPLETION

Exits 77 (skipped) when bash-completion is not installed."""
import os
import re
import subprocess
import sys
import tempfile

from check_man_page import help_commands, help_options, help_text

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def completions(script, *words, config=None):
    """What the completion offers for the last of `words` (after "vkpt")."""
    shell = """
source %s
source "$1"
shift
COMP_WORDS=(vkpt "$@"); COMP_CWORD=$#; COMP_LINE="vkpt $*"; COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_vkpt
printf '%%s\\n' "${COMPREPLY[@]}"
""" % BASH_COMPLETION
    env = dict(os.environ, HOME="/nonexistent")
    env.pop("XDG_CONFIG_HOME", None)
    if config:
        env["XDG_CONFIG_HOME"] = config
    out = subprocess.run(["bash", "-c", shell, "_", script, *words], check=True,
                         capture_output=True, text=True, env=env)
    return set(out.stdout.split())


def shell_word(text):
    """What the shell makes of `text` as one word of a command line."""
    out = subprocess.run(["bash", "-c", 'eval "set -- $1"; echo "$#:$1"', "_", text],
                         check=True, capture_output=True, text=True)
    return out.stdout.rstrip("\n")


def help_protocols(text):
    """The protocol names of the help's -p line, up to "or a number"."""
    at = text.find("--protocol PROTO")
    names = text[at:text.find("or a number", at)]
    return set(re.findall(r"\b[A-Z][A-Z0-9_]+\b", names)) - {"PROTO"}


def device_problems(script):
    """Names of the last scan are completed so that the shell reads each back whole."""
    problems = []
    names = ["vk0;n127.0.0.5", "vk0;c/dev/ttyACM0"]
    with tempfile.TemporaryDirectory() as config:
        os.makedirs(os.path.join(config, "vkpt"))
        with open(os.path.join(config, "vkpt", "last_scan"), "w") as f:
            f.write("".join(n + "\n" for n in names))
        cases = [
            (("-d", "vk"), {"vk0\\;n127.0.0.5", "vk0\\;c/dev/ttyACM0"}),
            (("-d", "vk0\\;n"), {"vk0\\;n127.0.0.5"}),
            (("-d", '"vk0;c'), {"vk0;c/dev/ttyACM0"}),  # inside the quote the user opened
            (("-d", "1"), {"1"}),
            (("-d", "vk0;n"), set()),  # a raw ';' has already split the line
            (("use", "vk0"), {"vk0\\;n127.0.0.5", "vk0\\;c/dev/ttyACM0"}),
        ]
        for words, wanted in cases:
            offered = completions(script, *words, config=config)
            if offered != wanted:
                problems.append("%s: offered %s, wanted %s" % (" ".join(words), sorted(offered),
                                                               sorted(wanted)))
            for reply in offered:
                if not words[-1].startswith('"') and reply not in ("0", "1"):
                    got = shell_word(reply)
                    if got not in ("1:" + n for n in names):
                        problems.append("%s: %s reads back as %s" % (" ".join(words), reply, got))
    return problems


def main():
    vkpt, script = sys.argv[1], sys.argv[2]
    if not os.path.exists(BASH_COMPLETION):
        print("bash-completion is not installed")
        return 77
    top = help_text(vkpt)
    commands = help_commands(top)
    every = help_options(top, vkpt)
    problems = []
    offered = completions(script, "")
    if offered != commands:
        problems.append("commands: offered %s, help %s" % (sorted(offered), sorted(commands)))
    offered = completions(script, "-")
    if offered != every:
        problems.append("options: offered %s, help %s" % (sorted(offered), sorted(every)))
    wanted = help_protocols(help_text(vkpt, "monitor"))
    offered = completions(script, "monitor", "-p", "")
    if not wanted or offered != wanted:
        problems.append("protocols: offered %s, help %s" % (sorted(offered), sorted(wanted)))
    problems += device_problems(script)
    for command in sorted(commands - {"help"}):
        shown = help_options(help_text(vkpt, command), vkpt) | every
        offered = completions(script, command, "-")
        if offered != shown:
            problems.append("%s: offered %s, help %s" % (command, sorted(offered), sorted(shown)))
    for p in problems:
        print(p)
    print("%d commands; %d problems" % (len(commands), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
