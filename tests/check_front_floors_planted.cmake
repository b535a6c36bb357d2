# The front-end floor check refuses what it should: each case plants one
# include in a small tree of stand-in files, runs the check on that tree and
# compares the outcome with the expected one. Run as
# cmake -DCHECK=<check_front_floors.cmake> -DWORK=<scratch dir> -P this file.
set(headers
  include/ulo_vs.h src/core/hosted_message.h src/core/say.h src/dsp/hrtf.h
  src/kernels/kernels.h src/mode/coef_table.h tools/common/channels.h tools/render/base.h
  plugins/android/effect_api.h)
# file | include line | pass or refuse
set(cases
  "tools/render/base.cpp|#include \"dsp/hrtf.h\"|refuse"
  "tools/render/base.cpp|#include \"../../src/dsp/hrtf.h\"|refuse"
  "tools/render/base.cpp|#include \"common/channels.h\"|pass"
  "tools/render/base.cpp|#include \"ulo_vs.h\"|pass"
  "tools/response/main.cpp|#include \"render/base.h\"|refuse"
  "tools/response/main.cpp|#include \"missing.h\"|refuse"
  "plugins/lv2/messages.h|#include \"core/say.h\"|refuse"
  "plugins/lv2/messages.h|#include \"core/hosted_message.h\"|pass"
  "plugins/android/log_queue.cpp|#include \"kernels/kernels.h\"|refuse"
  "tools/common/channels.cpp|#include \"core/hosted_message.h\"|refuse"
  "tools/common/channels.cpp|#include <sndfile.h>|refuse"
  "tools/common/channels.cpp|#include <soxr.h>|refuse"
  "tools/common/resample/soxr_stream.cpp|#include <soxr.h>|pass"
  "tools/common/resample/soxr_stream.cpp|#include <sndfile.h>|refuse"
  "bench/bench_effect.cpp|#include \"kernels/kernels.h\"|refuse"
  "bench/bench_effect.cpp|#include \"effect_api.h\"|pass"
  "bench/bench_effect.cpp|#include \"common/channels.h\"|pass"
  "bench/bench_effect.cpp|#include \"render/base.h\"|refuse"
  "bench/bench_kernels.cpp|#include \"kernels/kernels.h\"|pass"
  "bench/bench_kernels.cpp|#include \"mode/coef_table.h\"|refuse")
set(failed "")
set(index 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expect)
  set(tree ${WORK}/case${index})
  math(EXPR index "${index} + 1")
  file(REMOVE_RECURSE ${tree})
  foreach(h IN LISTS headers)
    file(WRITE ${tree}/${h} "#pragma once\n")
  endforeach()
  file(WRITE ${tree}/${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(got pass)
  elseif(out MATCHES "${file}")
    set(got refuse)
  else()
    set(got "error (${out})")
  endif()
  if(NOT got STREQUAL expect)
    list(APPEND failed "${file}: ${line}: expected ${expect}, got ${got}")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n  " failed "${failed}")
  message(FATAL_ERROR "the floor check misjudged planted includes:\n  ${failed}")
endif()
