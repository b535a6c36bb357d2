# The library keeps no mutable global data: apart from the C runtime's own
# bookkeeping, the shared library defines no symbol in a writable data or
# bss section.
execute_process(COMMAND ${NM} --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(runtime _DYNAMIC _GLOBAL_OFFSET_TABLE_ __TMC_END__ __dso_handle completed.0
    __do_global_dtors_aux_fini_array_entry __frame_dummy_init_array_entry
    __bss_start _edata _end __data_start data_start)
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [bBdD] ([^ ]+)$")
    list(FIND runtime "${CMAKE_MATCH_1}" known)
    if(known EQUAL -1)
      list(APPEND found "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "writable global data in the library: ${found}")
endif()
