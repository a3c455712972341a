#!/usr/bin/env bash
# Fuzzes the audio engine with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer: stream
# creation, decoding of the whole stream, seeks and free, fed with the bytes of one file at a time; then
# the player's side of the protocol with its decoder processes, fed with what a decoder might say.
# Usage: scripts/fuzz.sh [SECONDS] [JOBS]   (default 60 seconds, 1 job)
# The inputs it keeps grow build-fuzz/corpus; what it finds lands in build-fuzz/findings. Inputs that
# once crashed the engine live in tests/fuzz/regressions and are run first: they must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
"$here/setup.sh"

out=$root/build-fuzz
CC=clang CXX=clang++ "$here/build.sh" "$out" -DQARVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fuzzer=$out/tests/fuzz/fuzz_stream

# Seeds: a short tone in every format and in the codec variants each container carries.
seeds=$out/seeds
if [ ! -f "$seeds/done" ]; then
  rm -rf "$seeds" && mkdir -p "$seeds"
  tone() { ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=0.15" -ac "$2" "${@:3}"; }
  tone 44100 2 -c:a libmp3lame -b:a 64k "$seeds/lame.mp3"
  tone 22050 1 -c:a mp2 -f mp2 "$seeds/layer2.mp3"
  tone 44100 2 -c:a flac "$seeds/s16.flac"
  tone 48000 6 -c:a flac -sample_fmt s32 "$seeds/s24-6ch.flac"
  tone 44100 2 -c:a pcm_s16le "$seeds/s16.wav"
  tone 8000 1 -c:a pcm_u8 "$seeds/u8.wav"
  tone 96000 2 -c:a pcm_f32le "$seeds/f32.wav"
  tone 44100 2 -c:a adpcm_ima_wav "$seeds/ima.wav"
  tone 22050 1 -c:a adpcm_ms "$seeds/ms.wav"
  tone 44100 2 -c:a wmav1 -f asf "$seeds/v1.wma"
  tone 44100 2 -c:a wmav2 -f asf "$seeds/v2.wma"
  jmac c2 "$seeds/s16.wav" "$seeds/c2000.ape" >/dev/null
  # Tags in each format's own kind, a picture among them.
  tags=(-metadata title=夜曲 -metadata artist=周杰伦 -metadata album=专辑 -metadata track=3/12)
  ffmpeg -v error -y -i "$seeds/lame.mp3" -f lavfi -i color=red:s=8x8:d=0.1 -frames:v 1 -map 0:a -map 1:v \
    -c:a copy -c:v png -disposition:v attached_pic "${tags[@]}" "$seeds/tagged.mp3"
  ffmpeg -v error -y -i "$seeds/s16.flac" -c copy "${tags[@]}" "$seeds/tagged.flac"
  ffmpeg -v error -y -i "$seeds/v2.wma" -c copy "${tags[@]}" -f asf "$seeds/tagged.wma"
  ffmpeg -v error -y -i "$seeds/s16.wav" -c copy "${tags[@]}" "$seeds/tagged.wav"
  touch "$seeds/done"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# A crash it finds is reported by function, file and line: the symbolizer of the clang that built it.
symbolizer=/usr/lib/llvm-$(clang -dumpversion | cut -d. -f1)/bin/llvm-symbolizer
if [ -x "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi
shopt -s nullglob
regressions=("$root"/tests/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  "$fuzzer" -rss_limit_mb=2048 -timeout=30 "${regressions[@]}"
fi

mkdir -p "$out/corpus" "$out/findings"
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 "${fork[@]}" \
  -artifact_prefix="$out/findings/" "$out/corpus" "$seeds"

# The player's side of the protocol with its decoder processes, against a decoder that says anything,
# for a quarter as long: a small surface, quickly covered.
mkdir -p "$out/protocol-corpus"
"$out/tests/fuzz/fuzz_protocol" -max_total_time=$(( (seconds + 3) / 4 )) -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "${fork[@]}" -artifact_prefix="$out/findings/protocol-" "$out/protocol-corpus"
