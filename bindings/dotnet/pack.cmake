# Makes the NuGet package Zarqo.<VERSION>.nupkg from the built assembly and
# the native libraries given:
#
#   cmake -DASSEMBLY_DIR=build/release/bindings/dotnet -DVERSION=1.0.0 \
#         [-DWIN_X86=.../ZarqoSDK.dll] [-DWIN_X64=.../ZarqoSDK.dll] \
#         [-DLINUX_X64=.../libZarqoSDK.so] [-DRELEASE=ON] -DOUTPUT_DIR=DIR -P bindings/dotnet/pack.cmake
#
# Each native library goes to runtimes/<rid>/native, where .NET picks the
# one for the process. The package is zipped here (a .nupkg is a zip of the
# nuspec, the files and two parts naming them). LIST_PACKAGE=ON prints the
# package's entries and checks them.
#
# A package that lacks one of the three runtimes, or whose Linux library maps
# COM ports into a build folder (a development build), works only on some
# machines: it gets the prerelease version <VERSION>-incomplete and a warning
# saying why, and RELEASE=ON refuses to make it at all.
cmake_minimum_required(VERSION 3.20)
foreach(required ASSEMBLY_DIR VERSION OUTPUT_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "pack.cmake needs -D${required}=...")
  endif()
endforeach()

# The archive is made from inside the stage folder: relative folders given
# on the command line are taken from where cmake runs.
get_filename_component(OUTPUT_DIR "${OUTPUT_DIR}" ABSOLUTE)
get_filename_component(ASSEMBLY_DIR "${ASSEMBLY_DIR}" ABSOLUTE)
set(stage ${OUTPUT_DIR}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/lib/net462)
# No Zarqo.dll.config: the package's Linux library is libZarqoSDK.so, the
# name mono and .NET look for without a map.
file(COPY ${ASSEMBLY_DIR}/Zarqo.dll ${ASSEMBLY_DIR}/Zarqo.xml DESTINATION ${stage}/lib/net462)
file(MAKE_DIRECTORY ${stage}/build/net462)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/Zarqo.targets ${stage}/build/net462/Zarqo.targets)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/README.md ${stage}/README.md)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/LICENSE.txt ${stage}/LICENSE.txt)
set(entries lib/net462/Zarqo.dll lib/net462/Zarqo.xml build/net462/Zarqo.targets README.md LICENSE.txt)
set(shortcomings "")

foreach(rid win-x86 win-x64 linux-x64)
  string(TOUPPER ${rid} variable)
  string(REPLACE "-" "_" variable ${variable})
  set(library "${${variable}}")
  if(NOT library)
    list(APPEND shortcomings "it has no ${rid} library")
    continue()
  endif()
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "NuGet package: ${library} (${rid}) does not exist")
  endif()
  set(name libZarqoSDK.so)
  if(rid MATCHES "^win")
    set(name ZarqoSDK.dll)
  endif()
  # Copied under its plain name: the loader looks for exactly that.
  if(rid STREQUAL "linux-x64")
    # The device path format of COM ports is a string in the library (the
    # other one, \\.\COM%d/baud=..., is the link's mode text).
    file(STRINGS ${library} com_formats REGEX "^/.*COM%d")
    foreach(format IN LISTS com_formats)
      if(NOT format MATCHES "^/dev/")
        list(APPEND shortcomings "its linux-x64 library maps COM ports to ${format}, a build folder")
      endif()
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${stage}/runtimes/${rid}/native)
  file(COPY_FILE ${library} ${stage}/runtimes/${rid}/native/${name})
  list(APPEND entries runtimes/${rid}/native/${name})
endforeach()

set(PACKAGE_VERSION ${VERSION})
if(shortcomings)
  list(JOIN shortcomings "; " why)
  if(RELEASE)
    message(FATAL_ERROR "NuGet package: not made for release: ${why}")
  endif()
  set(PACKAGE_VERSION ${VERSION}-incomplete)
  message(WARNING "NuGet package Zarqo ${PACKAGE_VERSION} does not work everywhere: ${why}. "
                  "Not for shipping; a release package needs -DRELEASE=ON and all three runtimes "
                  "from release builds.")
endif()

set(FILES "")
foreach(entry ${entries})
  get_filename_component(folder ${entry} DIRECTORY)
  string(APPEND FILES "    <file src=\"${entry}\" target=\"${folder}\" />\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Zarqo.nuspec.in ${stage}/Zarqo.nuspec @ONLY)

set(package ${OUTPUT_DIR}/Zarqo.${PACKAGE_VERSION}.nupkg)
file(GLOB earlier ${OUTPUT_DIR}/Zarqo.*.nupkg)
if(earlier)
  file(REMOVE ${earlier})
endif()
# Zipped here rather than with `nuget pack`: Debian's nuget (2.8) refuses
# the nuspec's license and readme elements, which NuGet has read since 4.9
# and 5.10. The parts are those `nuget pack` writes: the nuspec, the files,
# [Content_Types].xml and the relationship naming the nuspec as the manifest.
file(MAKE_DIRECTORY ${stage}/_rels)
file(WRITE ${stage}/_rels/.rels
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
  "<Relationship Type=\"http://schemas.microsoft.com/packaging/2010/07/manifest\" "
  "Target=\"/Zarqo.nuspec\" Id=\"R0\" /></Relationships>\n")
file(WRITE ${stage}/[Content_Types].xml
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
  "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />"
  "<Default Extension=\"nuspec\" ContentType=\"application/octet\" />"
  "<Default Extension=\"dll\" ContentType=\"application/octet\" />"
  "<Default Extension=\"xml\" ContentType=\"application/octet\" />"
  "<Default Extension=\"so\" ContentType=\"application/octet\" />"
  "<Default Extension=\"targets\" ContentType=\"application/octet\" />"
  "<Default Extension=\"md\" ContentType=\"application/octet\" />"
  "<Default Extension=\"txt\" ContentType=\"application/octet\" />"
  "</Types>\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip Zarqo.nuspec [Content_Types].xml _rels/.rels
          ${entries}
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "zipping ${package} failed")
endif()
message(STATUS "NuGet package: ${package}")

if(LIST_PACKAGE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${package} OUTPUT_VARIABLE listing)
  message("${listing}")
  foreach(entry Zarqo.nuspec ${entries})
    string(FIND "${listing}" "${entry}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the package lacks ${entry}")
    endif()
  endforeach()
endif()
