#!/usr/bin/env bash
# Installs Lanterna's desktop entry for the current user so "lanterna://" links open in the app.
# Usage: packaging/install-desktop-entry.sh /path/to/lanterna
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: install-desktop-entry.sh /path/to/lanterna}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 1; }

apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
# Desktop entry Exec values quote with double quotes; escape the characters that are special inside them.
escaped="$(printf '%s' "$bin" | sed -e 's/[\\"`$]/\\\\&/g')"
sed -e "s|@LANTERNA_EXEC@|\"${escaped//|/\\|}\"|" "$here/lanterna.desktop" > "$apps/lanterna.desktop.tmp"
mv "$apps/lanterna.desktop.tmp" "$apps/lanterna.desktop"

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default lanterna.desktop x-scheme-handler/lanterna || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
echo "Installed $apps/lanterna.desktop (x-scheme-handler/lanterna -> $bin)"
