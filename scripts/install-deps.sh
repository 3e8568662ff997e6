#!/bin/sh
# Installs what building and testing korvo needs on Debian 12 (run as root).
# Usage: scripts/install-deps.sh [build|test]
set -eu
what=${1:-test}

build_pkgs="g++ cmake ninja-build pkg-config libboost-dev libboost-program-options-dev
libboost-thread-dev libboost-filesystem-dev libboost-system-dev libboost-date-time-dev
libboost-chrono-dev libssl-dev libavahi-client-dev"
test_pkgs="libgtest-dev libgmock-dev python3 openssl socat busybox isc-dhcp-client clang-14 libclang-rt-14-dev
dnsmasq-base avahi-daemon avahi-utils dbus iproute2 util-linux mount"

pkgs=$build_pkgs
[ "$what" = test ] && pkgs="$pkgs $test_pkgs"

missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

# Packages with services (avahi-daemon, dbus) must not start them on this machine's network.
# The block is only for this install: left behind, it would keep every service on
# the machine from starting for good. One that was there before is not ours to remove.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  # Without these, a signal would end the shell without running the EXIT trap.
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
