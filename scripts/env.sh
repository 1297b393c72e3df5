# Sourced by the build and test scripts: settings only, no installs and no change of the shell's error mode.
# Compiler cache keyed on paths relative to the checkout, so a fresh clone reuses earlier builds.
CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
