#!/usr/bin/env bash
# The Debian package, as a fresh machine gets it: built from the tree
# (dpkg-buildpackage), checked by lintian (no errors), installed with apt-get,
# used (the installed programs prepare the example card; the installed units
# pass systemd-analyze verify; the service starts from the unit where systemd
# runs; the manual pages and the completion are where man and bash look),
# and removed again without leaving its files behind.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-deb
rm -rf "$out" obj-*-linux-gnu
mkdir -p "$out"

dpkg-buildpackage -us -uc -b -j"$(nproc)"
mv ../tavrix_*.deb ../tavrix-dbgsym_*.deb ../tavrix_*.changes ../tavrix_*.buildinfo "$out"/ 2>/dev/null || true
# The build's own leftovers, so that the tree is as it was.
debian/rules clean > /dev/null
deb=$(ls "$out"/tavrix_*_*.deb)
echo "== built $deb"

lintian --fail-on error "$deb"
echo "== lintian: no errors"

apt-get install -y "./$deb"
trap 'apt-get purge -y tavrix > /dev/null 2>&1 || true' EXIT

for program in /usr/bin/tavrix /usr/bin/tavrix-ext4 /usr/sbin/tavrix-service /usr/sbin/tavrix-diskpart; do
  "$program" --version
done
for page in tavrix.1 tavrix-ext4.1 tavrix-service.8 tavrix-diskpart.8; do
  man -w "${page%.*}" > /dev/null 2>&1 || [ -e "/usr/share/man/man${page##*.}/$page.gz" ] ||
    { echo "manual page $page is not installed"; exit 1; }
done
# bash-completion loads a command's completion on first use, by its name.
offered=$(bash -c '. /usr/share/bash-completion/bash_completion
  __load_completion tavrix
  COMP_WORDS=(tavrix fo); COMP_CWORD=1; COMP_LINE="tavrix fo"; COMP_POINT=9
  _tavrix tavrix fo tavrix; echo "${COMPREPLY[*]}"')
[ "$offered" = "format" ] || { echo "completion of 'tavrix fo' offers '$offered'"; exit 1; }
echo "== manual pages and completion installed"

systemd-analyze verify /lib/systemd/system/tavrix-service.service /lib/systemd/system/tavrix-service.socket
if [ "$(ps -p 1 -o comm=)" = systemd ]; then
  systemctl start tavrix-service.socket
  tavrix list-drives
  systemctl stop tavrix-service.service tavrix-service.socket
  echo "== the service answered through the installed socket unit"
else
  echo "== systemd does not run here: the service is started by hand"
fi

TAVRIX_INSTALLED=1 ./scripts/example.sh
echo "== the installed programs prepared the example card"

apt-get purge -y tavrix
trap - EXIT
for gone in /usr/bin/tavrix /usr/sbin/tavrix-service /lib/systemd/system/tavrix-service.service; do
  if [ -e "$gone" ]; then echo "$gone is left after the removal"; exit 1; fi
done
echo "== package removed"
