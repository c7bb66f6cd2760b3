#!/usr/bin/env python3
"""Checks vkpt's bash completion against vkpt --help: it offers every command of the help, and
for each command exactly the options that command's help shows, besides the options of every
command.

    check_completion.py VKPT COMPLETION

Exits 77 (skipped) when bash-completion is not installed."""
import os
import subprocess
import sys

from check_man_page import help_commands, help_options, help_text

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def completions(script, *words):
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
    out = subprocess.run(["bash", "-c", shell, "_", script, *words], check=True,
                         capture_output=True, text=True, env=dict(os.environ, HOME="/nonexistent"))
    return set(out.stdout.split())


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
