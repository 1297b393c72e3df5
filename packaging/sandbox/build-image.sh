#!/usr/bin/env bash
# Builds the sandbox image (default quillion-sandbox:latest) without any registry: a debootstrap minbase root file
# system from this machine's configured Debian mirror, plus quillion-orchestrator, quillion-server, zudivodu-rozaza,
# the shared libraries they need and the engine, imported with `docker import`.
#
# Usage: packaging/sandbox/build-image.sh [--build-dir DIR] [--engine PATH] [--image NAME]
#   --build-dir  folder holding the built helper programs (default: <checkout>/build)
#   --engine     the engine binary (default: $LANTERNA_TEST_ENGINE, else `opencode` on PATH)
#   --image      image name (default: $QUILLION_SANDBOX_IMAGE, else quillion-sandbox:latest)
# Environment: SANDBOX_CACHE_DIR (default <checkout>/.cache/sandbox) keeps the root file system tarball;
# SANDBOX_MIRROR / SANDBOX_SUITE override what /etc/apt/sources.list* says. Docker is reached as usual (DOCKER_HOST).
#
# Cached twice: the root file system tarball is kept per mirror, suite and architecture; the image carries the hash
# of all its inputs as the label lanterna.sandbox.input, and nothing is imported when the image already has it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$root/build"
engine="${LANTERNA_TEST_ENGINE:-}"
image="${QUILLION_SANDBOX_IMAGE:-quillion-sandbox:latest}"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --engine) engine="$2"; shift 2 ;;
    --image) image="$2"; shift 2 ;;
    *) echo "build-image: unknown argument $1" >&2; exit 2 ;;
  esac
done
cache="${SANDBOX_CACHE_DIR:-$root/.cache/sandbox}"
say() { echo "[sandbox-image] $*" >&2; }
fail() { echo "[sandbox-image] error: $*" >&2; exit 1; }


# The first plain Debian source (not -updates or -security) with the main component, from the one-line and the
# deb822 formats.
mirror_and_suite() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) !~ /-/ && index($0, " main")) { print $i, $(i + 1); exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && uri != "") {
                              n = split(suites, s, " "); for (k = 1; k <= n; k++) if (s[k] !~ /-/) { print uri, s[k]; exit } }
                            types = uri = suites = comps = "" }
         /^[ \t]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); split($0, u, " "); uri = u[1] }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
         END { flush() }' "$f"
  done
}
read -r found_mirror found_suite < <(mirror_and_suite | head -1) || true
mirror="${SANDBOX_MIRROR:-${found_mirror:-}}"
suite="${SANDBOX_SUITE:-${found_suite:-}}"
[ -n "$mirror" ] && [ -n "$suite" ] || fail "no Debian mirror found in /etc/apt/sources.list*; set SANDBOX_MIRROR and SANDBOX_SUITE"
arch="$(dpkg --print-architecture)"
# git: the engine keeps its snapshots with it.
packages="git,ca-certificates"
base_key="$(printf '%s\n' "$mirror" "$suite" "$arch" "$packages" | sha256sum | cut -c1-16)"
base_tar="$cache/rootfs-$suite-$arch-$base_key.tar"
mkdir -p "$cache"

if [ ! -s "$base_tar" ]; then
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (apt-get install debootstrap)"
  say "debootstrap --variant=minbase $suite from $mirror (once; kept in $base_tar)"
  work="$(mktemp -d "$cache/rootfs.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  debootstrap --variant=minbase --include="$packages" "$suite" "$work/root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
  # Package lists and caches only make the image larger.
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
  tar --numeric-owner -cf "$work/rootfs.tar" -C "$work/root" .
  mv "$work/rootfs.tar" "$base_tar"
  rm -rf "$work"
  trap - EXIT
fi

[ -n "$engine" ] || engine="$(command -v opencode || true)"
[ -n "$engine" ] && [ -x "$engine" ] || fail "no engine binary (pass --engine or set LANTERNA_TEST_ENGINE)"
programs=()
for name in quillion-orchestrator quillion-server zudivodu-rozaza; do
  [ -x "$build_dir/$name" ] || fail "$build_dir/$name is missing; build the helper programs first"
  programs+=("$build_dir/$name")
done
command -v docker >/dev/null || fail "docker is not installed"

# Added on top: the programs in /usr/local/bin and every shared library they load that the root file system lacks,
# at the path the loader found it on this machine.
stage="$(mktemp -d "$cache/stage.XXXXXX")"
trap 'rm -rf "$stage" "$stage.tar" "$stage.list"' EXIT
# The stage's own folder becomes the image's root entry.
chmod 755 "$stage"
mkdir -p "$stage/usr/local/bin"
for p in "${programs[@]}"; do cp -L "$p" "$stage/usr/local/bin/"; done
cp -L "$engine" "$stage/usr/local/bin/opencode"
tar -tf "$base_tar" | sed 's|^\./|/|' >"$stage.list"
for p in "${programs[@]}" "$engine"; do
  ldd "$p" 2>/dev/null | awk '/=> \// { print $3 }'
done | while read -r lib; do
  # By its real folder: /lib is a link to /usr/lib on both sides, and a folder entry in the added layer would
  # replace that link.
  echo "$(readlink -f "$(dirname "$lib")")/$(basename "$lib")"
done | sort -u | while read -r lib; do
  grep -qxF "$lib" "$stage.list" && continue
  mkdir -p "$stage$(dirname "$lib")"
  cp -L "$lib" "$stage$lib"
done
rm -f "$stage.list"

input="$( (sha256sum "$0" "$base_tar" | cut -c1-64; cd "$stage" && find . -type f -print0 | sort -z | xargs -0 sha256sum) |
  sha256sum | cut -c1-64)"
have="$(docker image inspect -f '{{index .Config.Labels "lanterna.sandbox.input"}}' "$image" 2>/dev/null || true)"
if [ "$have" = "$input" ]; then
  say "$image is up to date ($input)"
  exit 0
fi

say "importing $image"
final="$stage.tar"
cp "$base_tar" "$final"
# Only files are appended, and only ones the root file system lacks: Docker refuses an archive that names a path
# twice.
(cd "$stage" && find . -type f | sort) >"$stage.list"
tar --numeric-owner --owner=0 --group=0 --no-recursion -rf "$final" -C "$stage" -T "$stage.list"
docker import \
  --change "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
  --change "ENV HOME=/root" \
  --change "WORKDIR /" \
  --change "LABEL lanterna.sandbox.input=$input" \
  --change 'CMD ["quillion-orchestrator", "--help"]' \
  "$final" "$image" >/dev/null
rm -f "$final"
say "$image ready ($input)"
