# Run by `cmake --install`: writes ZarqoSDK.pc with the prefix the install
# goes to (--prefix, or the configured one) as an absolute path, and the
# alias zarqo.pc beside it. A path found from the file's own place
# (${pcfiledir}/../..) would reach users as -I/usr/lib/.../pkgconfig/../../include,
# which pkg-config does not recognise as a system folder to leave out.
# Arguments: SOURCE_DIR BINARY_DIR LIBDIR INCLUDEDIR PROJECT_VERSION, and
# the install's CMAKE_INSTALL_PREFIX.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${${kind}}")
    set(ZARQO_PC_${kind} "${${kind}}")
  else()
    set(ZARQO_PC_${kind} "\${prefix}/${${kind}}")
  endif()
endforeach()
set(ZARQO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(module ZarqoSDK zarqo)
  configure_file(${SOURCE_DIR}/cmake/${module}.pc.in ${BINARY_DIR}/packaging/install/${module}.pc
                 @ONLY)
endforeach()
# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL ${BINARY_DIR}/packaging/install/ZarqoSDK.pc ${BINARY_DIR}/packaging/install/zarqo.pc
     DESTINATION "${CMAKE_INSTALL_PREFIX}/${LIBDIR}/pkgconfig")
