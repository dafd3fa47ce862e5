#!/usr/bin/env bash
# Installs the Python module of a build tree into temporary prefixes and imports it as a user
# would, from a folder away from the build and without PYTHONPATH pointing into it:
# - the prefix is the interpreter's user base: its user site finds the module;
# - the prefix of a virtual environment: the environment's python finds it, every other
#   interpreter with PYTHONPATH set to the folder it names;
# - /usr/local, staged with DESTDIR: each build lands in the folder that its interpreter reads
#   there, or else in the plain lib/python3.X/site-packages.
# Usage: python_install_test.sh BUILD_DIR INTERPRETER...   (one per build of the module)
set -euo pipefail
build=$(cd "$1" && pwd)
shift
unset PYTHONPATH PYTHONHOME PYTHONNOUSERSITE PYTHONUSERBASE

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

passed=0 failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }

install_to() { # PREFIX [ENV=VALUE...]: the module alone, with the environment given
  local prefix=$1
  shift
  env "$@" cmake --install "$build" --prefix "$prefix" --component python >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }
}

# Prints where the module came from, or the import error's last line.
where_from() { # INTERPRETER [ENV=VALUE...]
  local python=$1
  shift
  env "$@" "$python" -c 'import _tovik_speech; print(_tovik_speech.__file__)' 2>&1 | tail -n 1 || true
}

# 1. The user base, as `python -m site --user-base` gives it.
userbase=$work/userbase
install_to "$userbase" PYTHONUSERBASE="$userbase"
for python in "$@"; do
  site=$(PYTHONUSERBASE="$userbase" "$python" -c 'import site; print(site.getusersitepackages())')
  got=$(where_from "$python" PYTHONUSERBASE="$userbase")
  case $got in
    "$site"/_tovik_speech.*) pass "user base: $python" ;;
    *) fail "user base: $python imports from the user site $site, got: $got" ;;
  esac
done

# 2. A virtual environment over the first interpreter, a plain prefix for the others (and for
#    the first too where its venv module is missing: Debian keeps it in a package of its own).
venv=$work/venv
plain=("${@:2}")
if "$1" -m venv --without-pip "$venv" >/dev/null 2>&1; then
  install_to "$venv"
  got=$(where_from "$venv/bin/python")
  case $got in
    "$venv"/lib/*/_tovik_speech.*) pass "virtual environment: $1" ;;
    *) fail "virtual environment of $1: got: $got" ;;
  esac
else
  echo "note: $1 makes no virtual environment here"
  install_to "$venv"
  plain=("$@")
fi
for python in "${plain[@]}"; do
  dir=$venv/lib/python$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/site-packages
  got=$(where_from "$python" PYTHONPATH="$dir")
  case $got in
    "$dir"/_tovik_speech.*) pass "plain prefix with PYTHONPATH: $python" ;;
    *) fail "plain prefix: $python with PYTHONPATH=$dir, got: $got" ;;
  esac
done

# 3. /usr/local, staged: nothing outside the work folder is touched. An interpreter with a
#    site folder there (Debian's reads lib/python3.X/dist-packages) must get the module in it.
install_to /usr/local DESTDIR="$work/stage"
for python in "$@"; do
  want=$("$python" -c 'import site, sys
own = [d for d in site.getsitepackages() if d.startswith("/usr/local/lib/")]
print(own[0] if own else "/usr/local/lib/python%d.%d/site-packages" % sys.version_info[:2])')
  suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  if [ -f "$work/stage$want/_tovik_speech$suffix" ]; then
    pass "/usr/local: $python ($want)"
  else
    fail "/usr/local: $python finds no module in $want; staged: $(cd "$work/stage" && find . -name '*.so')"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
