# The sources keep to their floors: core/ includes only the public header
# (and itself), kernels/ nothing of the library above it, dsp/ neither
# mode/ nor api/, mode/ not api/. Run as cmake -DSRC=<src dir> -P this file.
set(rules
  "core:dsp/|kernels/|mode/|api/"
  "kernels:core/|dsp/|mode/|api/"
  "dsp:mode/|api/"
  "mode:api/")
set(bad "")
foreach(rule IN LISTS rules)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 floor)
  list(GET parts 1 forbidden)
  file(GLOB_RECURSE files ${SRC}/${floor}/*.h ${SRC}/${floor}/*.cpp ${SRC}/${floor}/*.inc)
  foreach(f IN LISTS files)
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      if(line MATCHES "\"(${forbidden})")
        file(RELATIVE_PATH rel ${SRC} ${f})
        list(APPEND bad "${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "includes across floors:\n  ${bad}")
endif()
