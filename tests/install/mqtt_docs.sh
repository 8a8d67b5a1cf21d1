#!/bin/bash
# pelgrid-mqtt's manual page as installed: it renders without a warning and
# documents every exit status the program has, every option its --help
# names, and every key of the packaged configuration file; and that file's
# keys are options the program takes.
# usage: mqtt_docs.sh DESTDIR EXIT_CODES_HEADER
set -u
. "$(dirname "$0")/lib.sh"
check_daemon_docs "$1" "$2" pelgrid-mqtt
finish
