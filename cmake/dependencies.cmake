# Dependencies by Debian package: a missing one that a part cannot do without
# stops the configure with the package to install; a test group left out for
# a missing package is listed at the end of the configure. The packages, by
# job, are in packaging/packages.txt; ./setup.sh installs them.

# zarqo_require(<found> <package> <who needs it>): stop unless <found> is true.
function(zarqo_require found package who)
  if(NOT ${found})
    message(FATAL_ERROR "${who} needs Debian's ${package}, which is not installed. "
                        "Install it (./setup.sh build installs everything the build needs) "
                        "and configure again.")
  endif()
endfunction()

# zarqo_left_out(<what> <package>...): a test group that is not built.
function(zarqo_left_out what)
  string(REPLACE ";" " " packages "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY ZARQO_LEFT_OUT "${what} (needs ${packages})")
endfunction()

function(zarqo_report_left_out)
  get_property(left_out GLOBAL PROPERTY ZARQO_LEFT_OUT)
  if(NOT left_out)
    return()
  endif()
  list(JOIN left_out "\n  " lines)
  set(text "Left out for missing packages (./setup.sh test installs them):\n  ${lines}")
  if(ZARQO_BUILD_TESTS AND TARGET zarqo_tests)
    # A test run would pass on fewer tests than it has: say so loudly.
    message(WARNING "${text}")
  else()
    message(STATUS "${text}")
  endif()
endfunction()
