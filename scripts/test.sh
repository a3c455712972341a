#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a warnings-as-errors build,
# then all of it again under AddressSanitizer and UndefinedBehaviorSanitizer, then the engine's fuzzer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/setup.sh"

"$here/build.sh" "$root/build" -DQARVEL_WERROR=ON
(cd "$root/build" && ctest --output-on-failure)

"$here/build.sh" "$root/build-asan" -DQARVEL_WERROR=ON -DQARVEL_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug
(cd "$root/build-asan" && ctest --output-on-failure)

# The engine's fuzzer for a minute, after the inputs it once crashed on.
"$here/fuzz.sh" 60
