#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a warnings-as-errors build
# ("plain"), then all of it again under AddressSanitizer and UndefinedBehaviorSanitizer ("sanitizers"),
# then the engine's fuzzers ("fuzz"). Every phase runs even when one before it failed; the command fails
# at the end if any did, and says which.
# Usage: scripts/test.sh [plain|sanitizers|fuzz ...]   (default: all three, in that order)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=(plain sanitizers fuzz)
for phase in "${phases[@]}"; do
  case $phase in
    plain | sanitizers | fuzz) ;;
    *) echo "usage: $0 [plain|sanitizers|fuzz ...]" >&2; exit 2 ;;
  esac
done
"$here/setup.sh"

# The tests' folders go on a tmpfs, which lists a folder's newest file first: a test that takes the
# order it made its files in for the order the player finds them fails here on every run, rather than
# only on the machines whose file system happens to list them otherwise.
made=
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  made=$(mktemp -d /dev/shm/qarvel-tests.XXXXXX)
  trap 'rm -rf --one-file-system "$made"' EXIT
  # The end-to-end tests start the program from its music folder: the tmpfs must allow that.
  printf '#!/bin/sh\n' >"$made/probe" && chmod +x "$made/probe"
  if "$made/probe" 2>/dev/null; then
    export TMPDIR=$made
    touch "$made/1" "$made/2" "$made/3"
    if [ "$(ls -U "$made" | grep -x '[123]' | tr -d '\n')" = 123 ]; then
      echo "$0: /dev/shm lists files in the order they were made here; listing order goes untested" >&2
    fi
    rm -f "$made/probe" "$made"/[123]
  else
    echo "$0: /dev/shm does not allow running programs; the tests' folders stay in ${TMPDIR:-/tmp}" >&2
  fi
else
  echo "$0: /dev/shm is not a tmpfs here; the tests' folders stay in ${TMPDIR:-/tmp}" >&2
fi

plain() {
  "$here/build.sh" "$root/build" -DQARVEL_WERROR=ON &&
    (cd "$root/build" && ctest --output-on-failure)
}
sanitizers() {
  "$here/build.sh" "$root/build-asan" -DQARVEL_WERROR=ON -DQARVEL_SANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug &&
    (cd "$root/build-asan" && ctest --output-on-failure)
}
# The engine's fuzzer for a minute, after the inputs it once crashed on.
fuzz() { "$here/fuzz.sh" 60; }

failed=()
summary=()
for phase in "${phases[@]}"; do
  printf '\n== %s (%s)\n' "$phase" "$(date +%T)"
  start=$SECONDS
  outcome=passed
  "$phase" || { outcome=FAILED; failed+=("$phase"); }
  summary+=("$(printf '%-10s %s in %d s' "$phase" "$outcome" $((SECONDS - start)))")
done
printf '\n'
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "$0: failed: ${failed[*]}" >&2
  exit 1
fi
