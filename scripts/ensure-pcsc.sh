#!/usr/bin/env bash
# Installs what the PC/SC bridge needs at run time from Debian: pcscd, the clients the tests drive (pcsc_scan, opensc-tool, pyscard) and the virtual smart card reader
# the benchmark compares with (vsmartcard-vpcd, python3-virtualsmartcard).
#
# pcscd depends on "a reader driver": the repository's own IFD handler is one, so a small local
# package marks it as such, and no other reader driver is pulled in with pcscd.
#
# Never fails the build: without root or without the archive the PC/SC tests say why they skip.
# Each package prints one line; apt's own output goes to build/install.log.
set -uo pipefail
cd "$(dirname "$0")/.."

packages=()
[ -x /usr/sbin/pcscd ] || packages+=(pcscd)
command -v pcsc_scan >/dev/null 2>&1 || packages+=(pcsc-tools)
command -v opensc-tool >/dev/null 2>&1 || packages+=(opensc)
[ -d /usr/lib/python3/dist-packages/smartcard ] || packages+=(python3-pyscard)
[ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || packages+=(vsmartcard-vpcd)
[ -d /usr/lib/python3/site-packages/virtualsmartcard ] || packages+=(python3-virtualsmartcard)
# The virtual card's crypto module (Debian ships it as Cryptodome).
[ -d /usr/lib/python3/dist-packages/Cryptodome ] || packages+=(python3-pycryptodome)
[ ${#packages[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then sudo_cmd=(sudo -n); else
    echo "ensure-pcsc: not installing ${packages[*]}: no root rights (the PC/SC tests will skip)" >&2
    exit 0
  fi
fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg -s tallix-ifd-handler-marker >/dev/null 2>&1; then
  work=$(mktemp -d)
  mkdir -p "$work/pkg/DEBIAN"
  cat > "$work/pkg/DEBIAN/control" <<'CONTROL'
Package: tallix-ifd-handler-marker
Version: 1.0
Architecture: all
Maintainer: Tallix driver stack <root@localhost>
Provides: pcsc-ifd-handler
Description: marks the Tallix IFD handler of the work tree as this machine's PC/SC reader driver
 Lets pcscd be installed without pulling in another reader driver.
CONTROL
  if ! dpkg-deb --build "$work/pkg" "$work/marker.deb" >/dev/null || ! "${sudo_cmd[@]}" dpkg -i "$work/marker.deb" >/dev/null; then
    echo "ensure-pcsc: could not install the reader driver marker (the PC/SC tests will skip)" >&2
    rm -rf "$work"
    exit 0
  fi
  rm -rf "$work"
fi

mkdir -p build
log=build/install.log
{ echo "== $(date -u '+%F %T') apt-get update"; "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q; } >>"$log" 2>&1
for package in "${packages[@]}"; do
  printf 'installing %s ... ' "$package" >&2
  if { echo "== $(date -u '+%F %T') apt-get install $package"
       "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "$package"; } >>"$log" 2>&1; then
    echo "done" >&2
  else
    echo "failed (the PC/SC tests that need it will skip); the last lines of $log:" >&2
    tail -n 10 "$log" >&2
  fi
done
exit 0
