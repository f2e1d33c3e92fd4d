#!/usr/bin/env bash
# The bash completion of tavrix and tavrix-ext4, driven as bash drives it:
# subcommands and options as each program's --help names them, drive
# numbers asked of a running service, nothing (and no noise) when none runs.
#   completion_test.sh BINDIR COMPLETION_FILE
set -uo pipefail
bindir=$1
completion=$2
for framework in /usr/share/bash-completion/bash_completion /etc/bash_completion; do
  [ -r "$framework" ] && break
done
if ! [ -r "$framework" ]; then
  echo "bash-completion is not installed"
  exit 77
fi
# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$completion"
export PATH="$bindir:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-completion.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

# What bash offers for the command line "$*" with the cursor at its end.
offers() {
  local line="$*"
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local fn=_tavrix
  [[ ${COMP_WORDS[0]} == tavrix-ext4 ]] && fn=_tavrix_ext4
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>"$work/noise"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local line=$1 wanted=$2 got
  got=$(offers "$line")
  if [[ $got != "$wanted" ]]; then
    echo "FAIL: '$line' offers '$got', expected '$wanted'"
    failures=$((failures + 1))
  fi
  if [ -s "$work/noise" ]; then
    echo "FAIL: '$line' printed: $(cat "$work/noise")"
    failures=$((failures + 1))
  fi
}

sorted_words() { tr ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# Subcommands and options: the same as --help names.
subcommands=$(tavrix --help | sed -n '/^subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }' | sorted_words)
expect "tavrix fo" "format"
expect "tavrix --json list-d" "list-drives"
[[ $(offers "tavrix " | tr ' ' '\n' | grep -v '^-' | sorted_words) == "$subcommands" ]] ||
  { echo "FAIL: the subcommands offered are not --help's: $(offers "tavrix ")"; failures=$((failures + 1)); }
for sub in $subcommands; do
  help_options=$(tavrix "$sub" --help | grep -oE '^  --[a-z][a-z0-9-]*' | sorted_words)
  offered=$(offers "tavrix $sub --" | sorted_words)
  if [[ $offered != "$help_options" ]]; then
    echo "FAIL: tavrix $sub offers '$offered', its --help names '$help_options'"
    failures=$((failures + 1))
  fi
done
expect "tavrix-ext4 card.img l" "ls"
expect "tavrix-ext4 -v card.img mk" "mkdir mkfs"
expect "tavrix-ext4 card.img mkfs --f" "--features"

# A recipe: TOML files and the folders that may hold one.
mkdir -p "$work/recipes/lab"
touch "$work/recipes/card.toml" "$work/recipes/notes.txt"
expect "tavrix format --recipe $work/recipes/" "$work/recipes/card.toml $work/recipes/lab"
expect "tavrix format --drive 0 --rec" "--recipe"

# Drive numbers: asked of the service on the pipe the line names.
expect "tavrix --pipe $work/none format --drive " ""
truncate -s 64M "$work/a.img" "$work/b.img"
TAVRIX_DRIVES="0=$work/a.img,3=$work/b.img" tavrix-service "$work/pipe" >/dev/null 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do [ -S "$work/pipe" ] && break; sleep 0.05; done
expect "tavrix --pipe $work/pipe format --drive " "0 3"
expect "tavrix --pipe $work/pipe check --drive 3" "3"
expect "tavrix --pipe $work/pipe open " "0 3"

if ((failures > 0)); then exit 1; fi
echo "ok"
