#!/usr/bin/env bash
# Start-up scan benchmark on a generated tree of 100,000 files in about 5,000 folders, warm cache:
# the scan against a bare walk (the floor) and against find with the five patterns; then start-up to
# the message loop with that tree against start-up on an empty folder plus the floor.
# Usage: bench/scan.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build}/bench/scan_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/empty"
"$bench" tree "$work/tree"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

find "$work/tree" >/dev/null  # warm the cache
out=$("$bench" walk "$work/tree")
floor=$(field floor_ms <<<"$out"); scan=$(field scan_ms <<<"$out")
findms=$(for i in 1 2 3 4 5; do ms find "$work/tree" \( -iname '*.mp3' -o -iname '*.flac' -o -iname '*.ape' -o -iname '*.wav' -o -iname '*.wma' \) -print; done | median)
echo "files found: $(field found <<<"$out")"
printf 'scan   %7.1f ms   floor %7.1f ms   ratio %s   (find: %s ms, %s x floor)\n' "$scan" "$floor" \
  "$(awk -v a="$scan" -v b="$floor" 'BEGIN{printf "%.2f", a/b}')" "$findms" \
  "$(awk -v a="$findms" -v b="$floor" 'BEGIN{printf "%.2f", a/b}')"

export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
full=$(for i in 1 2 3 4 5; do ms "$bench" start "$work/tree"; done | median)
empty=$(for i in 1 2 3 4 5; do ms "$bench" start "$work/empty"; done | median)
printf 'start-up with the tree %s ms   empty folder %s ms + floor %.0f ms   ratio %s\n' "$full" "$empty" "$floor" \
  "$(awk -v a="$full" -v b="$empty" -v c="$floor" 'BEGIN{printf "%.2f", a/(b+c)}')"
