#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the programs use, and registers the
# FreeTDS and SQLite ODBC drivers with unixODBC. Safe to run again.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config
  # libgl-dev: Qt6Gui's CMake package looks for OpenGL's headers
  qt6-base-dev qt6-base-dev-tools libgl-dev
  unixodbc unixodbc-dev odbcinst tdsodbc libsqliteodbc
  # libacl: a replaced hive or script keeps its access ACL
  libacl1-dev
  # libgcrypt: the cipher's reference in tst_coder and the benchmarks; Crypto++ and Google Benchmark: the
  # benchmarks only
  libgcrypt20-dev libcrypto++-dev libbenchmark-dev
  # a font for the windows, also on the tests' offscreen platform
  fonts-dejavu-core
  # Qt's own texts (standard buttons, file dialogs) in the user's language
  qt6-translations-l10n
  # ip and unshare: tests that stand a server on port 1433 in a network namespace of their own
  iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The driver packages ship template files; odbcinst keeps a usage count, so only register a driver once.
register() {
  local name=$1 template=$2
  if ! odbcinst -q -d -n "$name" >/dev/null 2>&1; then
    $SUDO odbcinst -i -d -f "$template"
  fi
}
register FreeTDS /usr/share/tdsodbc/odbcinst.ini
register SQLite3 /usr/share/sqliteodbc/unixodbc.ini
odbcinst -q -d
