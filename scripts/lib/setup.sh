# Shared set-up of scripts/test and scripts/run: Debian packages, the page, the C++ build.
# Sourced, not run.

KADREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Debian packages the build and the tests need.
KADREL_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libbrotli-dev zlib1g-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev libxcb-shm0-dev libxcb-shape0-dev libxcb-composite0-dev libxcb-xfixes0-dev ccache
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev icoutils googletest wine wine64 python3 libgnutls30
  nodejs npm
  xvfb xauth dbus dbus-x11 x11-utils x11-xserver-utils minisign chromium webkit2gtk-driver openssl
  openbox tint2 xcompmgr picom weston xwayland
)

kadrel_say() { printf '==> %s\n' "$*" >&2; }

kadrel_install_packages() {
  local missing=()
  for pkg in "${KADREL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  # node and npm may come from elsewhere than Debian; accept working commands.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for pkg in "${missing[@]}"; do [[ $pkg == nodejs || $pkg == npm ]] || kept+=("$pkg"); done
    missing=("${kept[@]}")
  fi
  if ((${#missing[@]})); then
    kadrel_say "Installation des paquets Debian : ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  kadrel_install_test_npm
}

# Runs "npm ci" in a folder when its lock file changed since the last install there.
kadrel_npm_ci_if_changed() {
  local folder=$1 what=$2
  (
    cd "$folder"
    local stamp=node_modules/.kadrel-lock
    if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
      kadrel_say "Installation des paquets npm $what"
      npm ci --no-audit --no-fund
      cp package-lock.json "$stamp"
    fi
  )
}

# The npm packages of the C++ tests' reference implementations (tests/base).
kadrel_install_test_npm() {
  [[ -f "$KADREL_ROOT/tests/base/package-lock.json" ]] || return 0
  kadrel_npm_ci_if_changed "$KADREL_ROOT/tests/base" "des tests"
}

# Installs the page's npm packages when the lock file changed, then builds web/dist, which the
# page's own browser tests serve. The C++ build builds the page it embeds by itself, into its
# build folder (tools/build_page.cmake, with the same lock copy in node_modules).
kadrel_build_web() {
  [[ -f "$KADREL_ROOT/web/package.json" ]] || return 0
  kadrel_npm_ci_if_changed "$KADREL_ROOT/web" "de la page"
  kadrel_say "Construction de la page"
  (cd "$KADREL_ROOT/web" && npm run --silent build)
}

# The builds share one compiler cache: the end-to-end build differs from the default one only in
# the few files that read its settings, and a second run rebuilds nothing that did not change.
# Paths are hashed relative to the checkout, so build folders and clones share entries.
kadrel_use_ccache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$KADREL_ROOT}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
}

# Configures and builds one CMake preset. Each step's failure ends it with that status, also
# where the caller tests it (`if kadrel_build_cpp …`), which turns `set -e` off inside.
kadrel_build_cpp() {
  local preset=$1
  kadrel_use_ccache
  kadrel_say "Construction C++ ($preset)"
  cmake --preset "$preset" -S "$KADREL_ROOT" >/dev/null || return
  cmake --build --preset "$preset" --parallel "$(nproc)" || return
}

# The processes started by this shell, at every depth, and those of its process group when it
# leads one (a child's child whose parent ended meanwhile), into KADREL_DESCENDANTS: read from
# /proc by the shell itself, so that the look starts no process of its own.
kadrel_descendants() {
  local -A children=() found=()
  local stat line fields pid
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # "pid (name) state ppid pgrp …": the name may hold spaces and parentheses.
    read -ra fields <<<"${line##*) }"
    [[ ${fields[0]} != Z ]] || continue  # ended, only not yet waited for
    pid=${line%% *}
    children[${fields[1]}]+=" $pid"
    [[ ${fields[2]} != "$$" || $pid == "$$" ]] || found[$pid]=1
  done
  local queue=("$$" "${!found[@]}")
  while ((${#queue[@]})); do
    for pid in ${children[${queue[0]}]:-}; do
      found[$pid]=1
      queue+=("$pid")
    done
    queue=("${queue[@]:1}")
  done
  KADREL_DESCENDANTS=("${!found[@]}")
}

# Ends everything this shell started and that still runs: TERM first, KILL after 10 s. Looked at
# again every tenth of a second, since a process may start a child while it is being ended.
kadrel_end_descendants() {
  local round signal=TERM
  for ((round = 1; round <= 100; round++)); do
    kadrel_descendants
    ((${#KADREL_DESCENDANTS[@]})) || return 0
    ((round < 100)) || signal=KILL
    kill -s "$signal" "${KADREL_DESCENDANTS[@]}" 2>/dev/null || true
    sleep 0.1
  done
}

# Makes the script end everything it started when it ends, is stopped (TERM, INT, HUP) or fails,
# then run `$1` (its own clean-up). Its steps stay in its process group, so a KILL of that group
# ends them all as well.
kadrel_end_with_script() {
  KADREL_CLEAN_UP=${1:-:}
  trap 'trap "" TERM INT HUP; kadrel_end_descendants; eval "$KADREL_CLEAN_UP"' EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
}

# Runs a step in the background and waits for it: bash runs a trap only once the command in the
# foreground ended, so a TERM would otherwise wait for the whole step. The step keeps the
# default answer to INT and QUIT, which bash would have it ignore.
kadrel_step() {
  (
    trap - INT QUIT
    "$@"
  ) &
  wait "$!"
}
