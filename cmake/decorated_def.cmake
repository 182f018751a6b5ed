# Writes the 32-bit Windows export table: ZarqoSDK.def with each name in the
# form the compiler gave its __stdcall function (Zarqo_Open@8, the @ giving
# the bytes of arguments it pops). Linked with --kill-at, the DLL exports the
# names undecorated at the same ordinals; made into an import library with
# dlltool -k, the table lets callers' references to _Zarqo_Open@8 resolve to
# the export Zarqo_Open. The decorations are read from the objects, so they
# always match what was compiled; a function that is not __stdcall has none,
# and the build stops.
#
#   cmake -DNM=... -DDEF=ZarqoSDK.def -DOUTPUT=ZarqoSDK-x86.def -DOBJECTS="a.obj|b.obj" -P decorated_def.cmake
foreach(variable NM DEF OUTPUT OBJECTS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "decorated_def.cmake: ${variable} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only ${objects} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "decorated_def.cmake: ${NM} failed: ${errors}")
endif()

file(STRINGS ${DEF} lines)
set(text "")
set(missing "")
foreach(line ${lines})
  if(line MATCHES "^  *([A-Za-z_][A-Za-z0-9_]*) +(@[0-9]+.*)$")
    set(name ${CMAKE_MATCH_1})
    set(rest ${CMAKE_MATCH_2})
    if(symbols MATCHES " T _${name}(@[0-9]+)\n")
      string(APPEND text "  ${name}${CMAKE_MATCH_1} ${rest}\n")
    else()
      list(APPEND missing ${name})
    endif()
  else()
    string(APPEND text "${line}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "decorated_def.cmake: no __stdcall function for ${missing}")
endif()

file(WRITE ${OUTPUT} "${text}")
