#!/usr/bin/env bash
# read_only_folder.sh COMMAND...: runs the command in the current folder made
# read-only for everyone, root included. Run it in a mount namespace of its
# own (unshare --mount --propagation private): the read-only view ends with it.
set -euo pipefail
here=$PWD
mount --bind "$here" "$here"
mount -o remount,bind,ro "$here"
cd "$here"  # the read-only view, not the folder we stood in
if touch .writable 2>/dev/null; then
  echo "read_only_folder.sh: $here is still writable" >&2
  exit 97
fi
exec "$@"
