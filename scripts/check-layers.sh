#!/usr/bin/env bash
# Fails when a module includes a header of a layer above or beside it, e.g. the
# panel driver (oled/) including a board header. A quoted include is resolved
# as the compiler does: the including file's own folder first, then the module
# folders; one found in no module folder is not ours and is not checked.
#
#   scripts/check-layers.sh [source root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# What each module may include besides its own headers: the layers below it.
declare -A below=(
  [platform]=""
  [fonts]=""
  [device]="platform"
  [oled]="device fonts platform"
  [service]="oled device fonts platform"
  [board]="platform"
  [tools]="board oled device fonts platform"
)
modules=(platform fonts device oled service board tools)

owner() { # module folder holding header $1, or nothing
  for m in "${modules[@]}"; do
    if [[ -f "$m/$1" ]]; then
      echo "$m"
      return
    fi
  done
}

bad=0
for m in "${modules[@]}"; do
  [[ -d "$m" ]] || continue
  while IFS= read -r -d '' f; do
    while IFS=: read -r line header; do
      [[ -f "$(dirname "$f")/$header" ]] && continue
      o="$(owner "$header")"
      [[ -z "$o" || "$o" == "$m" ]] && continue
      if [[ " ${below[$m]} " != *" $o "* ]]; then
        echo "$f:$line: includes $o/$header; $m/ may include only from: ${below[$m]:-nothing else}" >&2
        bad=1
      fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" |
      sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
  done < <(find "$m" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
done
exit "$bad"
