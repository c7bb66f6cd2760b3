#!/usr/bin/env python3
"""Checks a man page against a program's --help: every command and option the help shows is in
the page, the page shows no command or option the help lacks, and it renders without warnings.

    check_man_page.py PROGRAM MANPAGE

From the help (PROGRAM --help, and PROGRAM COMMAND --help for each command of its "commands:"
section) it takes the options of the usage lines and the options that begin the lines of an
option list. From the page it takes the options of its SYNOPSIS and of the tags of its tagged
paragraphs (.TP), and the commands from the tags of its COMMANDS section."""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_text(program, *args):
    return subprocess.run([program, *args, "--help"], check=True, capture_output=True,
                          text=True).stdout


def help_commands(text):
    """The commands of a help's "commands:" section."""
    commands = set()
    in_commands = False
    for line in text.splitlines():
        if line.strip().endswith(":") and not line.startswith(" "):
            in_commands = line.strip() == "commands:"
            continue
        if in_commands and line.startswith("  ") and line.strip():
            commands.add(line.split()[0])
    return commands


def help_options(text, program):
    """The options of a help's usage lines and the names that begin its option lines."""
    options = set()
    for line in text.splitlines():
        stripped = line.lstrip()
        if stripped.startswith("usage:") or line.startswith("       " + program.split("/")[-1]) \
                or (line.startswith(" ") and stripped.startswith("[")):
            options.update(OPTION.findall(line))
        elif line.startswith("  ") and stripped.startswith("-"):
            # The option names that begin the line: "-h, --help", "--filter M:P".
            for word in stripped.split():
                word = word.rstrip(",")
                if not word.startswith("-"):
                    break
                options.update(OPTION.findall(word))
    return options


def help_items(program):
    top = help_text(program)
    commands = help_commands(top)
    options = help_options(top, program)
    for command in sorted(commands - {"help"}):
        options |= help_options(help_text(program, command), program)
    return commands, options


def plain(troff_line):
    line = re.sub(r"\\f[BIRP]", "", troff_line)
    return line.replace("\\-", "-").replace("\\(em", "-")


def page_items(path):
    commands, options = set(), set()
    section = ""
    depth = 0
    lines = open(path, encoding="utf-8").read().splitlines()
    for i, raw in enumerate(lines):
        if raw.startswith(".SH"):
            section = raw[3:].strip().strip('"')
            continue
        if raw.startswith(".RS"):
            depth += 1
        elif raw.startswith(".RE"):
            depth -= 1
        if section == "SYNOPSIS" and not raw.startswith("."):
            options.update(OPTION.findall(plain(raw)))
        if raw.startswith(".TP") and i + 1 < len(lines):
            tag = plain(lines[i + 1])
            options.update(OPTION.findall(tag))
            if section == "COMMANDS" and depth == 0 and not tag.startswith("-"):
                commands.add(tag.split()[0])
    return commands, options


def main():
    program, page = sys.argv[1], sys.argv[2]
    help_commands, help_options = help_items(program)
    page_commands, page_options = page_items(page)
    problems = []
    for what, shown, paged in (("command", help_commands, page_commands),
                               ("option", help_options, page_options)):
        problems += ["%s %s is in the help but not in %s" % (what, x, page)
                     for x in sorted(shown - paged)]
        problems += ["%s %s is in %s but not in the help" % (what, x, page)
                     for x in sorted(paged - shown)]
    render = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                            capture_output=True, text=True,
                            env={"LC_ALL": "C.UTF-8", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
    problems += ["%s renders with a warning: %s" % (page, w)
                 for w in render.stderr.splitlines() if w.strip()]
    for p in problems:
        print(p)
    print("%d commands, %d options; %d problems" % (len(help_commands), len(help_options),
                                                   len(problems)))
    return 1 if problems or not help_options else 0


if __name__ == "__main__":
    sys.exit(main())
