# Shared set-up of scripts/test and scripts/run: Debian packages, the page, the C++ build.
# Sourced, not run.

KADREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Debian packages the build and the tests need.
KADREL_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libbrotli-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  nodejs npm
  xvfb xauth dbus dbus-x11 x11-utils x11-xserver-utils minisign chromium webkit2gtk-driver openssl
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
}

# Installs the page's npm packages when the lock file changed, then builds web/dist.
kadrel_build_web() {
  [[ -f "$KADREL_ROOT/web/package.json" ]] || return 0
  (
    cd "$KADREL_ROOT/web"
    local stamp=node_modules/.kadrel-lock
    if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
      kadrel_say "Installation des paquets npm de la page"
      npm ci --no-audit --no-fund
      cp package-lock.json "$stamp"
    fi
    kadrel_say "Construction de la page"
    npm run --silent build
  )
}

# Configures and builds one CMake preset.
kadrel_build_cpp() {
  local preset=$1
  kadrel_say "Construction C++ ($preset)"
  cmake --preset "$preset" -S "$KADREL_ROOT" >/dev/null
  cmake --build --preset "$preset" --parallel "$(nproc)"
}
