#!/usr/bin/env bash
# Installs this unpacked Lanterna tree for the current user: the programs go to ~/.local/lib/lanterna/<version>/,
# ~/.local/lib/lanterna/current points at them and ~/.local/bin/lanterna at current/lanterna. Run it from the
# unpacked archive: ./install.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/VERSION")"
case "$version" in ''|*/*|.*) echo "install.sh: bad VERSION file" >&2; exit 1 ;; esac
root="${LANTERNA_INSTALL_ROOT:-$HOME/.local/lib/lanterna}"
bin_dir="${LANTERNA_BIN_DIR:-$HOME/.local/bin}"
mkdir -p "$root" "$bin_dir"
if [ ! -d "$root/$version" ]; then
  tmp="$root/.staging/$version.copy-$$"
  mkdir -p "$tmp"
  cp -a "$here/." "$tmp/"
  mv "$tmp" "$root/$version"
  rmdir "$root/.staging" 2>/dev/null || true
fi
# The switch is one rename of a link, so a running copy never sees a half-made `current`.
if [ -L "$root/current" ] && [ "$(readlink "$root/current")" != "$version" ]; then
  ln -sfn "$(readlink "$root/current")" "$root/.previous.$$" && mv -T "$root/.previous.$$" "$root/previous"
fi
ln -sfn "$version" "$root/.current.$$" && mv -T "$root/.current.$$" "$root/current"
ln -sfn "$root/current/lanterna" "$bin_dir/lanterna"

apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons"
mkdir -p "$apps"
escaped="$(printf '%s' "$bin_dir/lanterna" | sed -e 's/[\\"`$]/\\\\&/g')"
sed -e "s|^Exec=.*|Exec=\"${escaped//|/\\|}\" %u|" "$root/current/share/applications/lanterna.desktop" > "$apps/lanterna.desktop"
if [ -d "$root/current/share/icons" ]; then cp -a "$root/current/share/icons/." "$icons/"; fi
command -v xdg-mime >/dev/null 2>&1 && xdg-mime default lanterna.desktop x-scheme-handler/lanterna || true
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps" || true
echo "Installed Lanterna $version: $bin_dir/lanterna -> $root/current/lanterna"
