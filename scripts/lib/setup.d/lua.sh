# Fetches Lua 5.1.5 from Debian's source package lua5.1 (apt verifies it
# against the signed archive index) and unpacks it into
# build/third_party/lua5.1, where third_party/lua/CMakeLists.txt finds it.
# Sourced by the set-up; may also be run on its own. Idempotent: once the tree
# is there nothing is fetched again.
#
# Of Debian's own patches only the upstream bug fix for stack overflow in
# vararg functions is applied. The others are packaging matters (Makefile,
# module search paths of the Debian layout, extern "C" for C++ users) and
# would change upstream behaviour; we build Lua as C++ with C++ linkage.

vko_lua_fetch() {
  local root dest wanted_patches
  root="${VKO_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}"
  dest="$root/build/third_party/lua5.1"
  wanted_patches=(0004-Fix-stack-overflow-in-vararg-functions.patch)

  if [ -f "$dest/.vko-source" ] && [ -f "$dest/src/lua.h" ]; then
    return 0
  fi

  if ! apt-cache showsrc lua5.1 2>/dev/null | grep -q '^Package: lua5.1$'; then
    vko_lua_add_deb_src
    vko_as_root apt-get update -qq
    if ! apt-cache showsrc lua5.1 2>/dev/null | grep -q '^Package: lua5.1$'; then
      echo "[setup] Debian's source package lua5.1 is not available from apt" >&2
      return 1
    fi
  fi

  mkdir -p "$root/build/third_party"
  local work
  # apt downloads as its unprivileged user when that user may write there.
  work="$(mktemp -d "${TMPDIR:-/tmp}/vko-lua5.1.XXXXXX")"
  chmod 0755 "$work"
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
  echo "[setup] fetching Lua 5.1.5 (Debian source package lua5.1)"
  if ! (cd "$work" && apt-get source -qq --download-only lua5.1 >/dev/null); then
    rm -rf "$work"
    echo "[setup] apt-get source lua5.1 failed" >&2
    return 1
  fi

  local dsc version
  dsc="$(ls "$work"/lua5.1_*.dsc)"
  version="$(sed -n 's/^Version: //p' "$dsc")"
  case "$version" in
    5.1.5-*) ;;
    *)
      rm -rf "$work"
      echo "[setup] lua5.1 source version $version is not upstream 5.1.5" >&2
      return 1
      ;;
  esac

  # The .dsc's own signature cannot be checked without the maintainers'
  # keyring; apt has already checked the files against the signed index, so
  # dpkg-source's output is shown only when it fails.
  local log
  if ! log="$(dpkg-source --skip-patches -x "$dsc" "$work/lua5.1" 2>&1)"; then
    echo "$log" >&2
    rm -rf "$work"
    return 1
  fi
  local p
  for p in "${wanted_patches[@]}"; do
    if [ ! -f "$work/lua5.1/debian/patches/$p" ]; then
      rm -rf "$work"
      echo "[setup] lua5.1 $version lacks the Debian patch $p" >&2
      return 1
    fi
    patch -d "$work/lua5.1" -p1 --batch --silent --fuzz=0 -i "debian/patches/$p"
  done
  printf 'lua5.1 %s\npatches: %s\n' "$version" "${wanted_patches[*]}" >"$work/lua5.1/.vko-source"

  rm -rf "$dest"
  mv "$work/lua5.1" "$dest"
  rm -rf "$work"
}

# Adds deb-src entries that mirror the machine's Debian archive entries, in a
# file of our own.
vko_lua_add_deb_src() {
  local deb822=/etc/apt/sources.list.d/debian.sources
  local ours822=/etc/apt/sources.list.d/corvalen-src.sources
  local oursclassic=/etc/apt/sources.list.d/corvalen-src.list
  if [ -f "$deb822" ]; then
    awk '
      function flush() {
        if (isdeb) printf "%s\n", stanza
        isdeb = 0; stanza = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ {
        if ($0 ~ /[ \t]deb([ \t]|$)/) isdeb = 1
        stanza = stanza "Types: deb-src\n"
        next
      }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$deb822" | vko_as_root tee "$ours822" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[ \t]*deb[ \t]/deb-src /p' /etc/apt/sources.list | vko_as_root tee "$oursclassic" >/dev/null
  fi
}

if ! declare -F vko_as_root >/dev/null; then
  vko_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
  }
fi

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
fi
vko_lua_fetch
