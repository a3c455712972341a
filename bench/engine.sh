#!/usr/bin/env bash
# Engine benchmark: throughput, real-time cost and memory, each side by side with a reference in the
# same run, printed as ratios. Usage: bench/engine.sh [BUILD_DIR]   (default: build)
# Environment: THROUGHPUT_SECONDS (180), REALTIME_SECONDS (60), LONG_SECONDS (1800).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/engine_bench
[ -x "$bench" ] || { echo "build first: scripts/build.sh build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
formats=(mp3 flac wav wma ape)
t_secs=${THROUGHPUT_SECONDS:-180}
r_secs=${REALTIME_SECONDS:-60}
long_secs=${LONG_SECONDS:-1800}

# Test media: a stereo 44.1 kHz tone with a slow sweep, so that encoders have something to do.
make_media() {  # seconds name
  local src="$work/$2.wav"
  ffmpeg -v error -f lavfi -i "aevalsrc=0.4*sin(2*PI*(440+220*sin(t/3))*t)|0.4*sin(2*PI*660*t):s=44100:d=$1" \
    -c:a pcm_s16le -y "$src"
  ffmpeg -v error -i "$src" -c:a libmp3lame -b:a 192k -y "$work/$2.mp3"
  ffmpeg -v error -i "$src" -c:a flac -y "$work/$2.flac"
  ffmpeg -v error -i "$src" -c:a wmav2 -b:a 192k -f asf -y "$work/$2.wma"
  jmac c2 "$src" "$work/$2.ape" >/dev/null
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "making ${t_secs}s and ${long_secs}s media..."
make_media "$t_secs" long3
make_media "$long_secs" verylong
mkdir -p "$work/cap"

echo
echo "== throughput: ${t_secs}s of audio through SDL's disk driver with no delay, CPU s (engine / ffmpeg -f null)"
for f in "${formats[@]}"; do
  file=$work/long3.$f
  e=$(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=0 "$bench" play "$file" 2>/dev/null | field cpu)
  r=$("$bench" measure ffmpeg -v error -i "$file" -f null - | field cpu)
  printf '%-5s engine %7.3f  ffmpeg %7.3f  ratio %s\n' "$f" "$e" "$r" "$(ratio "$e" "$r")"
done

echo
echo "== real-time cost: ${r_secs}s played with SDL's dummy driver, CPU s (engine / ffplay -nodisp), run side by side"
for f in "${formats[@]}"; do
  file=$work/long3.$f
  SDL_AUDIODRIVER=dummy "$bench" play "$file" "$r_secs" > "$work/e.out" 2>/dev/null &
  SDL_AUDIODRIVER=dummy "$bench" measure ffplay -v error -nodisp -autoexit -t "$r_secs" "$file" > "$work/r.out" 2>/dev/null &
  wait
  e=$(field cpu < "$work/e.out"); r=$(field cpu < "$work/r.out")
  printf '%-5s engine %7.3f  ffplay %7.3f  ratio %s\n' "$f" "$e" "$r" "$(ratio "$e" "$r")"
done

echo
echo "== memory: peak resident KiB playing one stream, over the same process idle (goal: under 10240)"
for f in "${formats[@]}"; do
  for name in long3 verylong; do
    out=$(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=0 "$bench" play "$work/$name.$f" 20 300 2>/dev/null)
    idle=$(field rss_idle <<<"$out"); peak=$(field rss_peak <<<"$out")
    secs=$([ "$name" = long3 ] && echo "$t_secs" || echo "$long_secs")
    printf '%-5s %5ss  idle %7s  peak %7s  growth %6s KiB\n' "$f" "$secs" "$idle" "$peak" "$((peak - idle))"
  done
done
