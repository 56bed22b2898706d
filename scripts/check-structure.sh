#!/usr/bin/env bash
# check-structure.sh [ROOT]: fails when a source file includes a header of a
# folder its own folder must not depend on. The allowed directions are the
# table below, and nowhere else; docs/architecture.md draws them.
#
# A folder may always include its own headers. Tests, fuzz targets and
# benchmarks may include anything; they are not checked.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# folder: the folders it may include from
declare -A allowed=(
  [common]=""
  [platform]="common"
  [protocol]="common platform"
  [dump]="protocol common platform"
  [context]="protocol common platform"
  [report]="common platform"
  [pipe_server]="protocol common platform"
  [client]="protocol common platform"
  [app]="pipe_server dump context report protocol common platform"
  [tools]="protocol common platform"
  [examples]="client"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$root/$folder" ] || continue
  while IFS=: read -r file line include; do
    target=${include%%/*}
    [ "$target" = "$folder" ] && continue
    # Only our own top folders count; a header beside the file has no folder.
    [ -n "${allowed[$target]+known}" ] || [ "$target" = tests ] || continue
    case " ${allowed[$folder]} " in
      *" $target "*) ;;
      *)
        echo "${file#"$root"/}:$line: $folder/ must not include $include (allowed: ${allowed[$folder]:-nothing})" >&2
        status=1
        ;;
    esac
  done < <(grep -rnoE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' --include='*.inc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+/[^"]+"' "$root/$folder" |
    sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)".*/\1:\2:\3/')
done
if [ $status -eq 0 ]; then
  echo "structure: every include points the allowed way"
fi
exit $status
