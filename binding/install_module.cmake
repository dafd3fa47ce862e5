# Install code for one build of the Python module (included by the install script that
# binding/CMakeLists.txt generates, with TOVIK_PY_INTERP, TOVIK_PY_VERSION and TOVIK_PY_FILE
# set). The folder is chosen here, when the install runs, because `cmake --install --prefix`
# replaces the prefix that the build was configured with, and only the interpreter itself
# knows where it imports from under a given prefix:
# - the interpreter's user base (`python -m site --user-base`, PYTHONUSERBASE honoured): its
#   user site, lib/python3.X/site-packages;
# - a prefix that holds one of its own site folders: that folder; for Debian's Python under
#   /usr/local it is lib/python3.X/dist-packages, which it reads, and not site-packages;
# - any other prefix (a virtual environment, a private folder): lib/python3.X/site-packages,
#   the layout of a plain Python prefix.
set(_tovik_probe [=[
import os, site, sys
prefix = os.path.realpath(sys.argv[1])
def under_prefix(path):
    rel = os.path.relpath(os.path.realpath(path), prefix)
    return None if rel == os.curdir or rel.split(os.sep)[0] == os.pardir else rel
found = None
if prefix == os.path.realpath(site.getuserbase()):
    found = under_prefix(site.getusersitepackages())
if found is None:
    # Only folders that stand for the prefix's own lib/: under /usr, Debian's
    # /usr/local/lib/... belongs to the prefix /usr/local, not to /usr.
    for folder in site.getsitepackages():
        rel = under_prefix(folder)
        if rel is not None and rel.split(os.sep)[0].startswith("lib"):
            found = rel
            break
if found is None:
    found = os.path.join("lib", "python%d.%d" % sys.version_info[:2], "site-packages")
    print("%s does not look in %s by itself (PYTHONPATH, or a virtual environment at "
          "this prefix, does)" % (sys.executable, os.path.join(prefix, found)), file=sys.stderr)
print(found)
]=])

execute_process(COMMAND "${TOVIK_PY_INTERP}" -c "${_tovik_probe}" "${CMAKE_INSTALL_PREFIX}"
  OUTPUT_VARIABLE _tovik_dir ERROR_VARIABLE _tovik_note RESULT_VARIABLE _tovik_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT _tovik_rc EQUAL 0 OR _tovik_dir STREQUAL "")
  set(_tovik_dir "lib/python${TOVIK_PY_VERSION}/site-packages")
  set(_tovik_note "${TOVIK_PY_INTERP} does not run; the Python ${TOVIK_PY_VERSION} module "
    "goes to ${_tovik_dir}, the layout of a plain prefix")
endif()
if(NOT _tovik_note STREQUAL "")
  message(STATUS "Python ${TOVIK_PY_VERSION}: ${_tovik_note}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${_tovik_dir}" TYPE MODULE
  FILES "${TOVIK_PY_FILE}")
if(CMAKE_INSTALL_DO_STRIP AND TOVIK_STRIP)
  get_filename_component(_tovik_name "${TOVIK_PY_FILE}" NAME)
  execute_process(COMMAND "${TOVIK_STRIP}"
    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_tovik_dir}/${_tovik_name}")
endif()
