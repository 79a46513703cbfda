#!/bin/sh
# A shell script and REXX programs sharing variables through a session:
# seed a value, run two programs on it, read what they left.
cd "$(dirname "$0")" || exit 1
eval "$(zoder-session start -s demo)"
zoder-session set greeting hello
regina ./add_name.rexx world
regina ./add_name.rexx REXX
zoder-session get greeting
zoder-session list
zoder-session stop
