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
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
