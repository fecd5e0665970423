#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the demo
# and the benchmarks need and this machine does not have yet.
set -euo pipefail

packages=(r-base-core r-base-dev libtnt-dev libjama-dev r-cran-testthat
          r-cran-survival r-cran-cmprsk r-cran-mets r-cran-broom r-cran-generics
          r-cran-riskregression r-cran-callr r-cran-etm cmake g++ libgtest-dev valgrind rsync
          clang clang-format libclang-rt-14-dev time devscripts)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
