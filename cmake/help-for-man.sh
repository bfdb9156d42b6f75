#!/bin/sh
# Runs a command line for help2man: its usage lines after the first (indented under the first)
# are marked "or:" so that they all go into the synopsis.
program=$1
shift
"$program" "$@" | sed -E "s/^ {7}(${program##*/} )/  or: \\1/"
