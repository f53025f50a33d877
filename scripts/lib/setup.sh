# Shared set-up of scripts/run-tests and scripts/run-server: installs what the
# build needs (Debian 12, as root) and configures a build directory.
# Sourced, not run.

set -euo pipefail

VKO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Every Debian package the build, the tests and the server need.
VKO_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache dpkg-dev patch
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev libmimalloc-dev
  zlib1g-dev libunwind-dev libdw-dev gdb iproute2
  libxml2-utils libpugixml-dev libexpat1-dev libassimp-dev
  python3 python3-numpy python3-scipy qpdf
  subversion qstat
  imagemagick libnvtt-bin libstb-dev libsquish-dev libpixman-1-dev
  libabsl-dev
  libbullet-dev libode-dev libeigen3-dev qhull-bin uuid-dev libmeshoptimizer-dev libfcl-dev libnanoflann-dev
  libboost-graph-dev libopenal-dev libogg-dev libvorbis-dev libmuparser-dev
  libimgui-dev libutf8proc-dev libtbb-dev sox vorbis-tools
  liborocos-kdl-dev libcal3d12-dev
  clang-14 libclang-rt-14-dev
)

vko_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

vko_missing_packages() {
  local missing=()
  for p in "${VKO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  echo "${missing[@]:-}"
}

vko_install_packages() {
  local missing
  missing="$(vko_missing_packages)"
  if [ -n "$missing" ]; then
    echo "[setup] installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    vko_as_root apt-get update -qq
    # shellcheck disable=SC2086
    vko_as_root apt-get install -y -qq --no-install-recommends $missing
  fi
}

# Runs every set-up hook in scripts/lib/setup.d (sources fetched at set-up,
# such as Lua, live there); each must be idempotent.
vko_run_setup_hooks() {
  local hook
  for hook in "$VKO_ROOT"/scripts/lib/setup.d/*.sh; do
    [ -e "$hook" ] || continue
    # shellcheck disable=SC1090
    source "$hook"
  done
}

vko_setup() {
  vko_install_packages
  vko_run_setup_hooks
}

# vko_configure BUILD_DIR [cmake args...]
vko_configure() {
  local dir="$1"; shift
  cmake -S "$VKO_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# VKO_JOBS caps the parallel jobs when several builds share the machine.
vko_jobs() {
  if [ -n "${VKO_JOBS:-}" ]; then echo "$VKO_JOBS"; else nproc 2>/dev/null || echo 4; fi
}

# Builds the release server (build/release, RelWithDebInfo; the benchmarks
# build in build/bench) and prints its path.
vko_build_release_server() {
  local build="$VKO_ROOT/build/release"
  vko_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKO_BUILD_TESTS=OFF
  cmake --build "$build" -j "$(vko_jobs)" --target corvalen-server >&2
  echo "$build/engine/main/corvalen-server"
}

# Builds one fuzz target of tests/fuzz (NAME without "_fuzz") with clang's
# libFuzzer and the sanitizers in build/fuzz, and prints its path.
vko_build_fuzz_target() {
  local build="$VKO_ROOT/build/fuzz"
  CC=clang-14 CXX=clang++-14 vko_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKO_FUZZ=ON \
    -DVKO_BUILD_TESTS=OFF -DVKO_BUILD_BENCH=OFF
  cmake --build "$build" -j "$(vko_jobs)" --target "$1_fuzz" >&2
  echo "$build/tests/fuzz/$1_fuzz"
}
