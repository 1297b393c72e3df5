#!/usr/bin/env bash
# Builds both install forms from an existing build folder, installs the .deb on this machine, runs the installed
# `lanterna --help`, purges the package and checks that none of its files are left; then installs the per-user
# archive into a throw-away home and runs it from there. Prints "ok NAME", "FAILED NAME" or "skipped NAME: why".
# Usage: packaging/test-package.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: test-package.sh BUILD_DIR}" && pwd)"
out="$build/package-test"
rm -rf "$out"

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "skipped deb-install: needs root and apt to install the package on this machine"
  echo "skipped user-archive: needs the package build, which installs its tools as root"
  exit 0
fi
if dpkg-query -W -f='${Status}' lanterna 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped deb-install: a lanterna package is already installed here; the test will not replace it"
  exit 0
fi
if ! bash "$root/packaging/build.sh" "$out" "$build"; then
  echo "FAILED package-build"
  exit 1
fi
echo "ok package-build"

deb="$(ls "$out"/lanterna_*.deb)"
failed=0
if apt-get install -y -qq "$deb" >"$out/apt-install.log" 2>&1 && [ -x /usr/bin/lanterna ]; then
  files="$(dpkg -L lanterna | sort)"
  if /usr/bin/lanterna --help | grep -q "lanterna --help"; then echo "ok deb-help"; else echo "FAILED deb-help"; failed=1; fi
  for f in /usr/lib/lanterna/quillion-orchestrator /usr/lib/lanterna/quillion-server /usr/lib/lanterna/zudivodu-rozaza \
           /usr/lib/lanterna/lanterna-accounts /usr/share/applications/lanterna.desktop \
           /usr/share/icons/hicolor/48x48/apps/lanterna.png /usr/share/metainfo/io.lanterna.Lanterna.metainfo.xml; do
    [ -e "$f" ] || { echo "FAILED deb-contents: $f missing"; failed=1; }
  done
  grep -q '^MimeType=x-scheme-handler/lanterna;' /usr/share/applications/lanterna.desktop || {
    echo "FAILED deb-contents: the desktop entry does not handle lanterna links"; failed=1; }
  env_answer="$(/usr/bin/lanterna invoke updater_environment 2>/dev/null)"
  grep -q '"supported":false' <<<"$env_answer" && echo "ok deb-updater-off" || { echo "FAILED deb-updater-off: $env_answer"; failed=1; }
  apt-get purge -y -qq lanterna >"$out/apt-purge.log" 2>&1
  left=""
  while IFS= read -r f; do
    # Shared folders (/usr, /usr/share/...) stay; only the package's own files and folders must go.
    case "$f" in /usr/lib/lanterna*|/usr/share/doc/lanterna*|*/lanterna|*/lanterna.*|*/io.lanterna.*|*/lanterna.png|*/lanterna.svg)
      [ -e "$f" ] || [ -L "$f" ] && left+="$f " ;;
    esac
  done <<<"$files"
  if [ -z "$left" ] && ! dpkg-query -W lanterna >/dev/null 2>&1; then echo "ok deb-purge"; else echo "FAILED deb-purge: left $left"; failed=1; fi
else
  echo "FAILED deb-install (see $out/apt-install.log)"; tail -5 "$out/apt-install.log"; failed=1
fi

# Per-user archive into a throw-away home.
home="$(mktemp -d)"
archive="$(ls "$out"/lanterna-*.tar.zst)"
mkdir -p "$home/unpacked"
if tar --zstd -C "$home/unpacked" -xf "$archive" && HOME="$home" XDG_DATA_HOME="$home/.local/share" \
   bash "$home"/unpacked/lanterna-*/install.sh >/dev/null && "$home/.local/bin/lanterna" --help | grep -q "lanterna --help" &&
   HOME="$home" "$home/.local/bin/lanterna" invoke updater_environment | grep -q '"supported":true'; then
  echo "ok user-archive"
else
  echo "FAILED user-archive"; failed=1
fi
rm -rf "$home"
exit $failed
