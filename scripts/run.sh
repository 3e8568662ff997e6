#!/bin/sh
# Installs what is missing, builds korvo and runs it with its defaults
# (clients on 127.0.0.1 port 23; settings and TLS identity in /usr/share/Tarvo/korvo).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_TESTS=OFF
cmake --build build -j "$(nproc)"
exec ./build/korvo "$@"
