#!/usr/bin/env bash
# Installs every Debian package the builds, tests, demo and benchmarks need. Safe to run again:
# packages already present are left alone. With the argument "fuzz" it also installs clang's
# libFuzzer runtime for the fuzz preset (scripts/fuzz.sh); the test command does not need it.
set -euo pipefail

packages=(
  # toolchains and build
  g++ cmake ninja-build make
  g++-mingw-w64-x86-64-posix
  # libraries (header-only ones also serve the Windows build)
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libboost-dev
  googletest libbenchmark-dev unicode-data
  # running and testing the Windows build; its tray on a virtual display, with screenshots
  wine wine64
  xvfb xdotool x11-apps netpbm
  # tools the build, tests, demo and benchmarks call (python3 draws the icon)
  python3 curl openssl procps time hyperfine wrk
  # the TLS tests: the system's CA bundle; the namespaces in which a test CA is added to it and
  # loopback is the run's own (unshare, mount, ip); TLS relays in front of the tests' listeners
  ca-certificates mount iproute2 socat
  # the control page's browser tests: headless Chromium driven from Debian's Python
  chromium chromium-driver python3-selenium
  # the lock check: clang 19 against libc++, whose std::mutex and std::lock_guard carry lock
  # annotations (clang 14 cannot compile the C++23 library parts the agent uses: std::expected)
  clang-19 libc++-19-dev libc++abi-19-dev
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
