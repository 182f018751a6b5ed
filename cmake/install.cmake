# Installation: the shared library (with its SONAME) and its companion
# ZarqoDiagnose, the headers, a CMake package (find_package(ZarqoSDK) gives
# ZarqoSDK::ZarqoSDK), the pkg-config module ZarqoSDK (with zarqo as an
# alias), and the tools when they are built.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZARQO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZarqoSDK)

target_include_directories(ZarqoSDK PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(ZarqoDiagnose PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS ZarqoSDK ZarqoDiagnose EXPORT ZarqoSDKTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A development build maps COM ports into a folder of its own: installed, it
# works on this machine only, so the install says so.
if(NOT WIN32 AND NOT ZARQO_COM_DEVICE_FORMAT MATCHES "^/dev/")
  install(CODE "message(WARNING \"This ZarqoSDK maps COM port n to ${ZARQO_COM_DEVICE_FORMAT}, a folder \"
                \"of the build machine: serial opens fail anywhere else. Install a release build \"
                \"(cmake --preset release) for other machines.\")")
endif()
# On Windows the export table the DLL is linked with goes beside the import
# library, for callers who make their own import library from it.
if(WIN32)
  get_target_property(zarqo_export_tables ZarqoSDK SOURCES)
  list(FILTER zarqo_export_tables INCLUDE REGEX "\\.def$")
  if(zarqo_export_tables)
    install(FILES ${zarqo_export_tables} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ZarqoSDK.def)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/diagnose/ZarqoDiagnose.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/include/zarqo/zarqo.h ${CMAKE_SOURCE_DIR}/include/zarqo/zarqo.hpp
  ${CMAKE_SOURCE_DIR}/include/zarqo/zarqo_diagnose.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zarqo)
# The 32-bit DLL's decorated export table, from which Visual C++ users make
# their import library (docs/windows.md).
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  install(FILES ${CMAKE_BINARY_DIR}/ZarqoSDK-x86.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT ZarqoSDKTargets NAMESPACE ZarqoSDK:: DESTINATION ${ZARQO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZarqoSDKConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/ZarqoSDKConfig.cmake
  INSTALL_DESTINATION ${ZARQO_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/ZarqoSDKConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ZarqoSDKConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/ZarqoSDKConfigVersion.cmake
  DESTINATION ${ZARQO_CMAKE_PACKAGE_DIR})

# ZarqoSDK.pc (and zarqo.pc, its earlier name, requiring it), written when
# installing so that its prefix is the absolute one the install goes to.
install(CODE "set(SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/pkg_config_files.cmake\")")

# What lets a user who is not root reach a real terminal, installed as the
# Debian package installs it: the udev rule (the USB terminal's hidraw node,
# and a serial adapter's tty once its line is filled in, to the group zarqo)
# and the tmpfiles.d entry that makes /dev/zarqo, the folder of the COM
# links, at boot. udev and systemd-tmpfiles read only /usr/lib and /etc, so
# under another prefix the install says how to put them to work.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ZARQO_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
      "Where the udev rule goes, under the install prefix unless absolute")
  set(ZARQO_TMPFILES_DIR lib/tmpfiles.d CACHE STRING
      "Where the tmpfiles.d entry for /dev/zarqo goes, under the install prefix unless absolute")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-zarqo-terminal.rules
          DESTINATION ${ZARQO_UDEV_RULES_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/zarqo-tmpfiles.conf
          DESTINATION ${ZARQO_TMPFILES_DIR} RENAME zarqo.conf)
  install(CODE "
    set(rules \"${ZARQO_UDEV_RULES_DIR}/70-zarqo-terminal.rules\")
    set(tmpfiles \"${ZARQO_TMPFILES_DIR}/zarqo.conf\")
    foreach(file rules tmpfiles)
      if(NOT IS_ABSOLUTE \"\${\${file}}\")
        set(\${file} \"\${CMAKE_INSTALL_PREFIX}/\${\${file}}\")
      endif()
    endforeach()
    # Under DESTDIR (a package's staging) its maintainer scripts activate them.
    set(copy \"\")
    if(NOT rules MATCHES \"^/(usr/)?lib/udev/rules.d/\")
      set(copy \"  sudo cp \${rules} /etc/udev/rules.d/\\n  sudo cp \${tmpfiles} /etc/tmpfiles.d/\\n\")
    endif()
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    message(STATUS \"The terminal's udev rule and /dev/zarqo entry are in \${rules} and \${tmpfiles}. \"
                   \"To let the group zarqo reach a real terminal (docs/real-terminal.md):\\n\"
                   \"  sudo groupadd --system zarqo; sudo usermod -aG zarqo POS-USER\\n\${copy}\"
                   \"  sudo udevadm control --reload && sudo udevadm trigger\\n\"
                   \"  sudo systemd-tmpfiles --create zarqo.conf\")
    endif()
  ")
endif()

# The C interface's manual pages (section 3; tools/man/c_pages.py makes them
# from the header): a page per family, and one per function naming it.
if(NOT WIN32)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          FILES_MATCHING PATTERN "*.3")
endif()

foreach(tool zarqo zarqo-sim zarqo-keytool)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Installs into a scratch prefix, builds the examples against it through the
# CMake package and the C example through pkg-config, and checks the
# installed library's exported names against the header. Not in sanitizer
# builds: their library needs the sanitizer runtime loaded first and exports
# the sanitizer's own symbols.
if(ZARQO_BUILD_TESTS AND NOT WIN32 AND NOT ZARQO_SANITIZE)
  find_program(ZARQO_PKG_CONFIG pkg-config)
  if(NOT ZARQO_PKG_CONFIG)
    zarqo_left_out("the install test's pkg-config build" pkg-config)
    set(ZARQO_PKG_CONFIG "")
  endif()
  add_test(NAME install_and_consume
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DSCRATCH=${CMAKE_BINARY_DIR}/install-check -DC_COMPILER=${CMAKE_C_COMPILER}
            -DGENERATOR=${CMAKE_GENERATOR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DPKG_CONFIG=${ZARQO_PKG_CONFIG}
            -P ${CMAKE_SOURCE_DIR}/tests/cli_install_check.cmake)
  set_tests_properties(install_and_consume PROPERTIES TIMEOUT 300 RESOURCE_GROUPS cpus:1)
endif()

# API documentation (docs/Doxyfile): the `docs` target, when doxygen is there.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
    COMMAND ${CMAKE_COMMAND} -E env ZARQO_DOCS_OUTPUT=${CMAKE_BINARY_DIR}/docs
            ${DOXYGEN_EXECUTABLE} docs/Doxyfile
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "API documentation in ${CMAKE_BINARY_DIR}/docs/html"
    VERBATIM)
endif()
