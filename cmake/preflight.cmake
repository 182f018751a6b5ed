# Runs before project(): names the Debian package of a missing compiler or
# build tool, and undoes what an earlier configure that stopped for one left
# in the cache, so that the next configure after installing it succeeds.

# A configure that found no compiler records the executable format as
# "Unknown" before it stops, and the compiler found next time does not
# replace it: install rules then fail on Ninja ("requires changing an RPATH
# from the build tree"). A native Linux build always makes ELF files, so
# there "Unknown" is such a leftover: forget it and the compilers recorded
# with it, and detect them again.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "Unknown" AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux"
   AND NOT CMAKE_TOOLCHAIN_FILE)
  unset(CMAKE_EXECUTABLE_FORMAT CACHE)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/CMakeFiles/${CMAKE_VERSION})
endif()

function(zarqo_preflight_tool variable environment package what)
  set(given "${${variable}}")
  if(given)
    return()
  endif()
  if(environment AND DEFINED ENV{${environment}})
    return()
  endif()
  find_program(found NAMES ${ARGN} NO_CACHE)
  if(NOT found)
    message(FATAL_ERROR "No ${what} found: install Debian's ${package} "
                        "(./setup.sh build installs everything the build needs) and configure again.")
  endif()
endfunction()

if(NOT CMAKE_TOOLCHAIN_FILE)
  zarqo_preflight_tool(CMAKE_CXX_COMPILER CXX g++ "C++ compiler" c++ g++ clang++)
  zarqo_preflight_tool(CMAKE_C_COMPILER CC gcc "C compiler" cc gcc clang)
endif()
if(CMAKE_GENERATOR MATCHES "Ninja")
  zarqo_preflight_tool(CMAKE_MAKE_PROGRAM "" ninja-build "ninja" ninja-build ninja)
endif()
