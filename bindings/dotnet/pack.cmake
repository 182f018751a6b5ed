# Makes the NuGet package Zarqo.<VERSION>.nupkg from the built assembly and
# the native libraries given:
#
#   cmake -DASSEMBLY_DIR=build/dev/bindings/dotnet -DVERSION=1.0.0 \
#         [-DWIN_X86=.../ZarqoSDK.dll] [-DWIN_X64=.../ZarqoSDK.dll] \
#         [-DLINUX_X64=.../libZarqoSDK.so] -DOUTPUT_DIR=DIR -P bindings/dotnet/pack.cmake
#
# Each native library goes to runtimes/<rid>/native, where .NET picks the
# one for the process. With Debian's nuget (offline) it packs with
# `nuget pack`; without it the package is zipped here: a .nupkg is a zip
# of the nuspec, [Content_Types].xml and the files. LIST_PACKAGE=ON prints
# the package's entries and checks them.
cmake_minimum_required(VERSION 3.20)
foreach(required ASSEMBLY_DIR VERSION OUTPUT_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "pack.cmake needs -D${required}=...")
  endif()
endforeach()

set(stage ${OUTPUT_DIR}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/lib/net462)
file(COPY ${ASSEMBLY_DIR}/Zarqo.dll ${ASSEMBLY_DIR}/Zarqo.xml ${ASSEMBLY_DIR}/Zarqo.dll.config
     DESTINATION ${stage}/lib/net462)
file(MAKE_DIRECTORY ${stage}/build/net462)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/Zarqo.targets ${stage}/build/net462/Zarqo.targets)
set(entries lib/net462/Zarqo.dll lib/net462/Zarqo.xml lib/net462/Zarqo.dll.config build/net462/Zarqo.targets)

foreach(rid win-x86 win-x64 linux-x64)
  string(TOUPPER ${rid} variable)
  string(REPLACE "-" "_" variable ${variable})
  set(library "${${variable}}")
  if(NOT library)
    message(STATUS "NuGet package: no ${rid} library given, left out")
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
  file(MAKE_DIRECTORY ${stage}/runtimes/${rid}/native)
  file(COPY_FILE ${library} ${stage}/runtimes/${rid}/native/${name})
  list(APPEND entries runtimes/${rid}/native/${name})
endforeach()

set(FILES "")
foreach(entry ${entries})
  get_filename_component(folder ${entry} DIRECTORY)
  string(APPEND FILES "    <file src=\"${entry}\" target=\"${folder}\" />\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Zarqo.nuspec.in ${stage}/Zarqo.nuspec @ONLY)

set(package ${OUTPUT_DIR}/Zarqo.${VERSION}.nupkg)
file(REMOVE ${package})
find_program(NUGET nuget)
if(NUGET)
  # nuget keeps its settings under HOME: give it one of its own.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HOME=${OUTPUT_DIR}/nuget-home
            ${NUGET} pack ${stage}/Zarqo.nuspec -BasePath ${stage} -OutputDirectory ${OUTPUT_DIR}
            -NoPackageAnalysis -NonInteractive
    RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "nuget pack failed")
  endif()
else()
  file(WRITE ${stage}/[Content_Types].xml
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"nuspec\" ContentType=\"application/octet\" />"
    "<Default Extension=\"dll\" ContentType=\"application/octet\" />"
    "<Default Extension=\"xml\" ContentType=\"application/octet\" />"
    "<Default Extension=\"config\" ContentType=\"application/octet\" />"
    "<Default Extension=\"so\" ContentType=\"application/octet\" />"
    "<Default Extension=\"targets\" ContentType=\"application/octet\" />"
    "</Types>\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip Zarqo.nuspec [Content_Types].xml ${entries}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "zipping ${package} failed")
  endif()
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
