#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# A no-op when everything is present; uses sudo only when not root.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev
  liblog4cxx-dev libboost-all-dev libbz2-dev
  libfuse-dev fuse udftools
  libisal-dev
  locales
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev qt6-5compat-dev
  xvfb xauth x11-utils imagemagick
  chromium chromium-driver fonts-noto-cjk
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The graphical program's pages and their tests need node and npm; a node
# installed otherwise (with its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The logger converts wide text under ja_JP.UTF-8.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  echo "deps: generating ja_JP.UTF-8"
  if [ -f /etc/locale.gen ] && ! grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'ja_JP.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null 2>&1 || $SUDO localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
