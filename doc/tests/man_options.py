#!/usr/bin/env python3
"""The manual pages name exactly the options and subcommands the programs' --help names.

  man_options.py BINDIR MANDIR

For each page, the options (-x, --long) and the subcommands it marks up are
compared with those of the program's --help (for tavrix, the help of every
subcommand as well). Exits 1 and names every difference.
"""

import os
import re
import subprocess
import sys

HELP_OPTION = re.compile(r"(?<![\w/-])(--?[A-Za-z][\w-]*)")
PAGE_OPTION = re.compile(r"\bFl\s+(-?[A-Za-z][\w-]*)")
PAGE_COMMAND = re.compile(r"\bCm\s+([a-z][\w-]*)")


def run_help(binary, *args):
    done = subprocess.run([binary, *args, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise SystemExit(f"{binary} {' '.join(args)} --help exited {done.returncode}: {done.stderr}")
    return done.stdout + done.stderr


def listed_names(help_text, heading):
    """The first words of the indented lines under `heading` (up to a blank line)."""
    names, inside = [], heading is None
    for line in help_text.splitlines():
        if heading is not None and line.strip() == heading:
            inside = True
            continue
        if inside and not line.strip() and heading is not None:
            break
        match = re.match(r"^  ([a-z][\w-]*)(?:  | \[| -| [A-Z])", line)
        if inside and match:
            names.append(match.group(1))
    return set(names)


def page_names(page):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    options = {"-" + flag for flag in PAGE_OPTION.findall(text)}
    return options, set(PAGE_COMMAND.findall(text))


def compare(page, help_options, help_commands, problems):
    options, commands = page_names(page)
    name = os.path.basename(page)
    for missing in sorted(help_options - options):
        problems.append(f"{name}: does not name {missing}, which --help names")
    for extra in sorted(options - help_options):
        problems.append(f"{name}: names {extra}, which --help does not")
    for missing in sorted(help_commands - commands):
        problems.append(f"{name}: does not describe the subcommand {missing}")
    for extra in sorted(commands - help_commands):
        problems.append(f"{name}: describes {extra}, which --help does not list")


def main():
    bindir, mandir = sys.argv[1], sys.argv[2]
    problems = []

    tavrix = os.path.join(bindir, "tavrix")
    top = run_help(tavrix)
    subcommands = listed_names(top, "subcommands:")
    texts = [top] + [run_help(tavrix, sub) for sub in sorted(subcommands)]
    compare(os.path.join(mandir, "tavrix.1"), set(HELP_OPTION.findall("\n".join(texts))), subcommands, problems)

    ext4 = run_help(os.path.join(bindir, "tavrix-ext4"))
    ext4_commands = {name for name in listed_names(ext4, None)}
    compare(os.path.join(mandir, "tavrix-ext4.1"), set(HELP_OPTION.findall(ext4)), ext4_commands, problems)

    for program, page in (("tavrix-service", "tavrix-service.8"), ("tavrix-diskpart", "tavrix-diskpart.8")):
        text = run_help(os.path.join(bindir, program))
        compare(os.path.join(mandir, page), set(HELP_OPTION.findall(text)), set(), problems)

    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("manual pages: options and subcommands agree with --help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
