#!/bin/sh
# few_ports.sh skips (77) rather than fails where a tool it sets the
# namespace up with is missing: run with a PATH that holds everything it
# calls but that one tool.
#
#   few_ports_test.sh PATH_TO_FEW_PORTS_SH
set -u
few_ports=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/few_ports_test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# The program file of a tool on PATH (command -v names shell builtins).
program() {
  (IFS=:; for dir in $PATH; do [ -x "$dir/$1" ] && { echo "$dir/$1"; exit 0; }; done; exit 1)
}
failed=0
for missing in ip sysctl; do
  bin="$work/$missing"
  mkdir "$bin"
  for tool in unshare true ip sysctl; do
    [ "$tool" = "$missing" ] && continue
    found=$(program "$tool") && ln -s "$found" "$bin/$tool"
  done
  PATH="$bin" "$few_ports" true 2>"$work/stderr"
  status=$?
  if [ "$status" != 77 ]; then
    echo "without $missing: exit $status, not 77 (skipped); stderr:" >&2
    cat "$work/stderr" >&2
    failed=1
  fi
done
exit "$failed"
