#!/bin/bash
# The installed metainfo passes AppStream's validator with every issue above
# the pedantic level treated as fatal, and the installed tree holds what the
# metainfo refers to (desktop entry, icons).
# usage: metainfo_validates.sh METAINFO_FILE DESTDIR_USR
set -u
. "$(dirname "$0")/lib.sh"
need_tool appstreamcli appstream
check "appstreamcli validate --strict" appstreamcli validate --no-net --strict "$1"
check "appstreamcli validate-tree" appstreamcli validate-tree --no-net "$2"
finish
