#!/usr/bin/env bash
# Installs the Debian packages the panel needs, and only those missing.
#   scripts/setup.sh run    what building and running the panel needs
#   scripts/setup.sh test   that, plus everything the test suite uses
# Uses apt-get directly as root, through sudo otherwise.
set -euo pipefail

what=${1:-run}

build_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libudev-dev udev
  nlohmann-json3-dev libcli11-dev libmosquitto-dev
  fonts-liberation2
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libhidapi-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  xvfb xauth xdotool openbox x11-utils imagemagick weston qt6-wayland
  desktop-file-utils appstream dpkg-dev fakeroot file udev man-db bash-completion
  qemu-system-x86 linux-image-amd64 busybox-static cpio kmod debootstrap python3
  # The test command's builds: a compiler cache a fresh clone shares, and a
  # faster linker (cmake/BuildSpeed.cmake).
  ccache mold
  # pelgrid-mqtt's tests: a real broker, its clients, and the certificates for TLS.
  mosquitto mosquitto-clients openssl
  # pelgrid-dmx's end-to-end part and benchmark: OLA's olad with its E1.31
  # and Art-Net plugins, and its command-line clients, as senders; iproute2
  # for the network namespaces its tests make.
  ola iproute2
  # The Windows version: the MinGW-w64 compiler, the host's Qt tools for Qt's
  # cross-build, the installer maker, Wine to test it under, and GoogleTest's
  # sources (the Windows unit tests build it for MinGW).
  g++-mingw-w64-x86-64-posix qt6-base-dev-tools nsis wine wine64 googletest
  # The Debian packages' checker.
  lintian
  # The arm64 version: Debian's cross compiler and the arm64 libraries beside
  # this machine's (multiarch), qemu-user for its tests, and an emulated arm64
  # machine for its end-to-end part.
  crossbuild-essential-arm64 qt6-base-dev:arm64 libudev-dev:arm64 libmosquitto-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 qemu-user-static qemu-system-arm
  # Keeps the compiled objects of the builds (the arm64 one's) between runs.
  ccache
)

packages=("${build_packages[@]}")
if [ "$what" = test ]; then
  packages+=("${test_packages[@]}")
  # pelgrid-mqtt's tests against an MQTT 3.1.1-only broker: npm's aedes,
  # which the tests install from their lock file. Debian's node and npm,
  # unless a node with npm of its own is there already.
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

# The :arm64 packages need dpkg to know that architecture (then apt-get update).
foreign=
for p in "${packages[@]}"; do
  case "$p" in *:arm64) foreign=arm64 ;; esac
done
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  add_arch=1
else
  add_arch=
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_arch" ]; then
  "${as_root[@]}" dpkg --add-architecture "$foreign"
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
