#!/usr/bin/env bash
# Builds both install forms into OUT: the Debian package (CPack, dependencies from dpkg-shlibdeps, checked with
# lintian) and the per-user archive lanterna-<version>-linux-<arch>.tar.zst.
# Usage: packaging/build.sh OUT [BUILD_DIR]   (BUILD_DIR given: reused as it is, nothing is rebuilt when current)
# LANTERNA_UPDATE_SIGNING_KEY=key.pem also signs the archive and writes its feed entry (<archive>.json).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: packaging/build.sh OUT [BUILD_DIR]}"
build="${2:-}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

need=()
for tool in dpkg-shlibdeps:dpkg-dev lintian:lintian zstd:zstd rsvg-convert:librsvg2-bin; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ -z "$build" ]; then
  build="$out/.build"
  bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DLANTERNA_TESTS=OFF -DLANTERNA_BENCH=OFF
else
  build="$(cd "$build" && pwd)"
  source "$root/scripts/env.sh"
  # Picks up the install rules and renders the icons; the programs are rebuilt only when out of date.
  cmake "$build" >/dev/null
  ninja -C "$build" lanterna quillion-orchestrator quillion-server zudivodu-rozaza lanterna-accounts lanterna_icons \
    lanterna_changelog >/dev/null
fi
version="$(sed -n 's/^project(lanterna VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(uname -m)"

# Debian package.
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
deb="$(ls "$build/packages"/lanterna_*.deb)"
cp "$deb" "$out/"
deb="$out/$(basename "$deb")"
if lintian --fail-on error --suppress-tags no-manual-page "$deb" >"$out/lintian.log" 2>&1; then
  echo "[package] $deb (lintian: no errors)"
else
  cat "$out/lintian.log" >&2; echo "[package] lintian found errors in $deb" >&2; exit 1
fi

# Per-user archive: one top folder holding the programs side by side (they find each other there), the desktop
# entry and icons, and install.sh.
tree_name="lanterna-$version-linux-$arch"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
tree="$stage/$tree_name"
mkdir -p "$tree/share/applications" "$tree/share/icons"
for program in lanterna quillion-orchestrator quillion-server zudivodu-rozaza lanterna-accounts; do
  install -m 0755 "$build/$program" "$tree/$program"
  strip --strip-unneeded "$tree/$program"
done
cp "$build/packaging/lanterna.desktop" "$tree/share/applications/"
cp -r "$build/packaging/icons" "$tree/share/icons/hicolor"
for size_dir in "$tree/share/icons/hicolor"/*/; do mkdir -p "$size_dir/apps" && mv "$size_dir/lanterna.png" "$size_dir/apps/"; done
mkdir -p "$tree/share/icons/hicolor/scalable/apps" && cp "$root/packaging/icons/lanterna.svg" "$tree/share/icons/hicolor/scalable/apps/"
install -m 0755 "$root/packaging/install-user.sh" "$tree/install.sh"
printf '%s\n' "$version" > "$tree/VERSION"
archive="$out/$tree_name.tar.zst"
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -cf - "$tree_name" | zstd -q -10 -T2 -f -o "$archive"
echo "[package] $archive"

if [ -n "${LANTERNA_UPDATE_SIGNING_KEY:-}" ]; then
  signature="$(openssl pkeyutl -sign -rawin -inkey "$LANTERNA_UPDATE_SIGNING_KEY" -in "$archive" | base64 -w0)"
  printf '{"url": "%s", "size": %s, "sha256": "%s", "signature": "%s"}\n' "$tree_name.tar.zst" \
    "$(stat -c %s "$archive")" "$(sha256sum "$archive" | cut -d' ' -f1)" "$signature" > "$archive.json"
  echo "[package] $archive.json (feed entry)"
fi
