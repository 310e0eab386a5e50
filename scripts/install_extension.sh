#!/usr/bin/env bash
# Puts built files into a directory without ever writing over a file in place.
#
#   scripts/install_extension.sh DEST_DIR FILE...
#
# A process that has the old extension loaded (a running viewer, a notebook)
# maps its pages from the file: writing the new build over it changes those
# pages under the process, which then crashes at its next lazy binding. Each
# file is copied to a temporary name in DEST_DIR and renamed over the old one:
# the old file lives on, unnamed, for as long as a process maps it.
set -euo pipefail
dest=$1
shift
for src in "$@"; do
    name=$(basename "$src")
    tmp=$(mktemp "$dest/.$name.XXXXXX")
    trap 'rm -f "$tmp"' EXIT
    cp "$src" "$tmp"
    chmod 755 "$tmp"
    mv -f "$tmp" "$dest/$name"
    trap - EXIT
done
