#!/usr/bin/env bash
# Fails when a shell file of the tree breaks one of its rules, and names each
# such file: its first line names its shell (#!/bin/sh or #!/usr/bin/env
# bash), it has no shellcheck finding at warning level (.shellcheckrc), and
# shfmt (.editorconfig) would write it as it is. --fix rewrites the formatting.
# A shell file is a tracked *.sh or a tracked file whose first line is a
# shell's #!.
#
#   scripts/check-shell.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh shellcheck shfmt

files=()
while IFS= read -r -d '' f; do
  first=
  [[ $f == *.sh ]] || IFS= read -r first <"$f" || true
  if [[ $f == *.sh || $first =~ ^#!.*[/\ ](ba)?sh([[:space:]]|$) ]]; then
    files+=("$f")
  fi
done < <(git ls-files -z)

if [[ "${1:-}" == "--fix" ]]; then
  shfmt -w "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  case $(head -n 1 "$f") in
    '#!/bin/sh' | '#!/usr/bin/env bash') ;;
    *)
      echo "$f: the first line must be #!/bin/sh or #!/usr/bin/env bash" >&2
      bad=1
      ;;
  esac
done
shellcheck --severity=warning --format=gcc "${files[@]}" >&2 || bad=1
while IFS= read -r f; do
  echo "$f: not formatted (scripts/check-shell.sh --fix)" >&2
  bad=1
done < <(shfmt -l "${files[@]}")
exit "$bad"
