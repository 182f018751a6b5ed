# Makes the NuGet package Zarqo.<VERSION>.nupkg from the built assembly and
# the native libraries given:
#
#   cmake -DASSEMBLY_DIR=build/release/bindings/dotnet -DVERSION=1.0.0 \
#         [-DWIN_X86=.../ZarqoSDK.dll] [-DWIN_X64=.../ZarqoSDK.dll] \
#         [-DLINUX_X64=.../libZarqoSDK.so] [-DRELEASE=ON] -DOUTPUT_DIR=DIR -P bindings/dotnet/pack.cmake
#
# Each native library goes to runtimes/<rid>/native, where .NET picks the
# one for the process, with its companion ZarqoDiagnose (which tells why an
# open failed) from beside it. The package is zipped here (a .nupkg is a zip of the
# nuspec, the files and two parts naming them). LIST_PACKAGE=ON prints the
# package's entries and checks them.
#
# Only RELEASE=ON makes a release: the version <VERSION>, and it refuses a
# package that lacks one of the three runtimes or ZarqoDiagnose beside one,
# or whose Linux libraries map COM ports into a build folder. Anything else
# is a development package: the prerelease version <VERSION>-dev, which
# `nuget install` takes only with -Prerelease, its title and description
# saying so and why it is not for shipping.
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
set(carried "")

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
  set(diagnose libZarqoDiagnose.so)
  if(rid MATCHES "^win")
    set(name ZarqoSDK.dll)
    set(diagnose ZarqoDiagnose.dll)
  endif()
  get_filename_component(folder ${library} DIRECTORY)
  set(copies ${library} ${name})
  if(EXISTS ${folder}/${diagnose})
    list(APPEND copies ${folder}/${diagnose} ${diagnose})
  else()
    list(APPEND shortcomings "there is no ${diagnose} beside its ${rid} library")
  endif()
  file(MAKE_DIRECTORY ${stage}/runtimes/${rid}/native)
  while(copies)
    list(POP_FRONT copies source target)
    # The device path format of COM ports is a string in each Linux library
    # (the other one, \\.\COM%d/baud=..., is the link's mode text).
    if(rid STREQUAL "linux-x64")
      file(STRINGS ${source} com_formats REGEX "^/.*COM%d")
      foreach(format IN LISTS com_formats)
        if(NOT format MATCHES "^/dev/")
          list(APPEND shortcomings "its linux-x64 ${target} maps COM ports to ${format}, a build folder")
        endif()
      endforeach()
    endif()
    # Copied under its plain name: the loader looks for exactly that.
    file(COPY_FILE ${source} ${stage}/runtimes/${rid}/native/${target})
    list(APPEND entries runtimes/${rid}/native/${target})
  endwhile()
  list(APPEND carried ${rid})
endforeach()

# What the description and release notes say the package carries: only
# the runtimes it does.
list(JOIN carried ", " RUNTIMES)
if(NOT RUNTIMES)
  set(RUNTIMES "none")
endif()
set(PACKAGE_VERSION ${VERSION})
set(TITLE_NOTE "")
set(DEVELOPMENT_NOTE "")
if(shortcomings)
  list(JOIN shortcomings "; " why)
  if(RELEASE)
    message(FATAL_ERROR "NuGet package: not made for release: ${why}")
  endif()
  message(WARNING "NuGet package Zarqo ${VERSION}-dev does not work everywhere: ${why}. "
                  "Not for shipping; a release package needs -DRELEASE=ON and all three runtimes "
                  "from release builds.")
elseif(NOT RELEASE)
  set(why "it was made without RELEASE=ON")
endif()
if(NOT RELEASE)
  set(PACKAGE_VERSION ${VERSION}-dev)
  set(TITLE_NOTE " (development build)")
  set(DEVELOPMENT_NOTE "A development build of ZarqoSDK ${VERSION}, not for shipping: ${why}. ")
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
