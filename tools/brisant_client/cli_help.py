# SPDX-License-Identifier: GPL-3.0-or-later
"""What brisant-client --help prints beyond argparse's own: every command with its arguments, the
environment, the files and the exit codes, laid out for help2man, which makes the manual page
brisant-client(1) of it."""
import argparse


# The end of --help, after the commands.
HELP_REFERENCE = """Environment:
  BRISANT_PORT       the engine's port, when --port is not given
  BRISANT_BUILD_DIR
                     in a checkout, the build folder whose bin/brisant --launch
                     starts (default: build)
  SHOULD_SUICIDE     passed on to an engine that --launch starts; without it
                     that engine runs with its self-termination countdown off

Files:
  RUNTIME/log/tarnel_brisant
                     the engine's log, whose last "Listening on port" line names
                     the port when neither --port nor BRISANT_PORT does

Exit status:
  0                  done
  1                  an error: no engine, a second client refused by the engine,
                     an unreadable or unwritable file, an unsupported file (one
                     line on standard error)
  2                  a bad command line
  3                  a recording with gaps (each one is reported)
  130                stopped by Ctrl+C

See also:
brisant(1), tracedump(1)"""


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """argparse's layout with a capitalised "Usage:", as help2man reads it for the manual page."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


def options_group(parser):
    group = parser.add_argument_group("Options")
    group.add_argument("-h", "--help", action="help", help="print this help and exit")
    return group


def commands_help(commands):
    """Every command with its arguments, so that --help (and the manual page made of it) is complete."""
    sections = []
    for name, command in commands.choices.items():
        # The usage on one line: help2man takes a heading's first line for the command's synopsis.
        formatter = command.formatter_class(prog=command.prog, width=1000)
        formatter.add_usage(command.usage, command._actions, command._mutually_exclusive_groups, prefix="")
        usage = formatter.format_help().strip()
        formatter = command._get_formatter()
        formatter.add_text(command.description)
        arguments = [action for action in command._actions if not isinstance(action, argparse._HelpAction)]
        formatter.start_section(None)
        formatter.add_arguments(arguments)
        formatter.end_section()
        body = formatter.format_help().strip("\n")
        sections.append(f"Command {name}:\n  {usage}\n\n" + "\n".join(f"  {line}" if line else "" for line in body.splitlines()))
    return "\n\n".join(sections)
