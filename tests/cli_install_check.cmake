# ctest install_and_consume: install the build into a scratch prefix, then use
# it as an application would. Arguments: BUILD_DIR SOURCE_DIR SCRATCH
# C_COMPILER GENERATOR LIBDIR PKG_CONFIG (empty: no pkg-config check).
set(prefix ${SCRATCH}/prefix)
file(REMOVE_RECURSE ${SCRATCH})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# Under a prefix udev does not read, the install says how to activate them.
if(NOT run_output MATCHES "sudo cp ${prefix}/lib/udev/rules.d/70-zarqo-terminal.rules /etc/udev/rules.d/"
   OR NOT run_output MATCHES "udevadm control --reload")
  message(FATAL_ERROR "the install does not say how to activate the udev rule:\n${run_output}")
endif()

# The library with its SONAME, the headers, the package files, the C
# interface's manual pages, and the udev rule and tmpfiles entry of a real
# terminal under the prefix, as the packages install them under /usr.
set(lib ${prefix}/${LIBDIR}/libZarqoSDK.so)
foreach(path ${lib} ${lib}.1 ${prefix}/include/zarqo/zarqo.h ${prefix}/include/zarqo/zarqo.hpp
        ${prefix}/${LIBDIR}/cmake/ZarqoSDK/ZarqoSDKConfig.cmake
        ${prefix}/${LIBDIR}/cmake/ZarqoSDK/ZarqoSDKConfigVersion.cmake
        ${prefix}/${LIBDIR}/pkgconfig/ZarqoSDK.pc ${prefix}/${LIBDIR}/pkgconfig/zarqo.pc
        ${prefix}/share/man/man3/ZarqoSDK.3 ${prefix}/share/man/man3/Zarqo_Open.3
        ${prefix}/share/man/man3/zarqo_session.3
        ${prefix}/lib/udev/rules.d/70-zarqo-terminal.rules ${prefix}/lib/tmpfiles.d/zarqo.conf)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
run(readelf -d ${lib})
if(NOT run_output MATCHES "SONAME[^\n]*\\[libZarqoSDK\\.so\\.1\\]")
  message(FATAL_ERROR "no SONAME libZarqoSDK.so.1:\n${run_output}")
endif()

# The exported functions are exactly the header's Zarqo_* functions.
file(READ ${SOURCE_DIR}/include/zarqo/zarqo.h header)
string(REGEX MATCHALL "ZARQO_API int ZARQO_CALL Zarqo_[A-Za-z0-9_]+" declared "${header}")
list(TRANSFORM declared REPLACE "ZARQO_API int ZARQO_CALL " "")
list(SORT declared)
list(LENGTH declared declared_count)
if(NOT declared_count EQUAL 40)
  message(FATAL_ERROR "the header declares ${declared_count} functions, not 40")
endif()
run(nm -D --defined-only ${lib})
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${run_output}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
if(NOT exported STREQUAL declared)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exported names differ from the header\n  missing: ${missing}\n  extra: ${extra}")
endif()

# The companion library that tells why an open failed: its SONAME, its one
# exported name, its header.
set(diagnose ${prefix}/${LIBDIR}/libZarqoDiagnose.so)
foreach(path ${diagnose} ${diagnose}.1 ${prefix}/include/zarqo/zarqo_diagnose.h)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
run(readelf -d ${diagnose})
if(NOT run_output MATCHES "SONAME[^\n]*\\[libZarqoDiagnose\\.so\\.1\\]")
  message(FATAL_ERROR "no SONAME libZarqoDiagnose.so.1:\n${run_output}")
endif()
run(nm -D --defined-only ${diagnose})
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${run_output}")
list(TRANSFORM lines REPLACE "^[0-9a-f]+ [A-Za-z] " "")
if(NOT lines STREQUAL "zarqo_describe_open_failure")
  message(FATAL_ERROR "libZarqoDiagnose exports ${lines}, not zarqo_describe_open_failure alone")
endif()

# An application through the CMake package: both examples.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${SCRATCH}/examples -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${SCRATCH}/examples)

# An application through pkg-config (when the build found it): the C
# example, then a run of it that only has to load the installed library (no
# port: usage message, status 2).
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  # The module is named as the library and the CMake package are, zarqo an
  # alias of it; the flags name the prefix itself, with no `..` in them
  # (pkg-config leaves /usr/include out only when it is spelt so).
  run(${PKG_CONFIG} --cflags --libs ZarqoSDK)
  string(STRIP "${run_output}" flags)
  run(${PKG_CONFIG} --cflags --libs zarqo)
  string(STRIP "${run_output}" alias_flags)
  if(NOT alias_flags STREQUAL flags)
    message(FATAL_ERROR "pkg-config zarqo gives '${alias_flags}', ZarqoSDK '${flags}'")
  endif()
  if(flags MATCHES "\\.\\." OR NOT flags STREQUAL "-I${prefix}/include -L${prefix}/${LIBDIR} -lZarqoSDK -lZarqoDiagnose")
    message(FATAL_ERROR "pkg-config's flags are not the prefix's own folders: ${flags}")
  endif()
  run(${PKG_CONFIG} --modversion zarqo)
  string(STRIP "${run_output}" alias_version)
  run(${PKG_CONFIG} --modversion ZarqoSDK)
  string(STRIP "${run_output}" version)
  if(NOT alias_version STREQUAL version)
    message(FATAL_ERROR "pkg-config zarqo is version ${alias_version}, ZarqoSDK ${version}")
  endif()
  # Installed under DESTDIR, as a package build does, the file names the
  # prefix the files will have once the package is installed.
  set(ENV{DESTDIR} ${SCRATCH}/destdir)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/zarqo-check)
  unset(ENV{DESTDIR})
  file(STRINGS ${SCRATCH}/destdir/opt/zarqo-check/${LIBDIR}/pkgconfig/ZarqoSDK.pc staged
       REGEX "^prefix=")
  if(NOT staged STREQUAL "prefix=/opt/zarqo-check")
    message(FATAL_ERROR "under DESTDIR the pkg-config file says ${staged}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} -std=c11 ${SOURCE_DIR}/examples/read_version_and_swipe.c ${flags}
      -Wl,-rpath,${prefix}/${LIBDIR} -o ${SCRATCH}/example_pkgconfig)
  execute_process(COMMAND ${SCRATCH}/example_pkgconfig RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 2 OR NOT err MATCHES "usage")
    message(FATAL_ERROR "the pkg-config build does not run (${status}): ${err}")
  endif()
endif()
execute_process(COMMAND ${SCRATCH}/examples/read_version_and_swipe_c RESULT_VARIABLE status)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "the CMake-package build does not run (${status})")
endif()
message(STATUS "installed tree OK: ${declared_count} exported functions")
