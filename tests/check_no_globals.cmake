# The library keeps no mutable global data: apart from the C runtime's own
# bookkeeping, the shared library defines no object in a section that stays
# writable at run time (.data, .bss, thread-local data). Constant tables of
# function pointers need relocating when the library loads, so they sit in
# .data.rel.ro, which the loader makes read-only after relocation (RELRO):
# those are allowed, provided the library has a RELRO segment.
execute_process(COMMAND ${OBJDUMP} -t ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -t failed on ${LIB}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(runtime _DYNAMIC _GLOBAL_OFFSET_TABLE_ __TMC_END__ __dso_handle completed.0
    __do_global_dtors_aux_fini_array_entry __frame_dummy_init_array_entry
    __bss_start _edata _end __data_start data_start)
set(found "")
set(relro_objects 0)
foreach(line IN LISTS lines)
  # address, seven flag characters, section, tab, size, name
  if(line MATCHES "^[0-9a-fA-F]+ (.......) ([^ \t]+)\t[0-9a-fA-F]+ +(.*)$")
    set(flags "${CMAKE_MATCH_1}")
    set(section "${CMAKE_MATCH_2}")
    set(name "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "^\\.hidden " "" name "${name}")
    string(SUBSTRING "${flags}" 5 1 kind)
    if(kind STREQUAL "d")
      # a section or debugging symbol, not data
    elseif(section MATCHES "^\\.data\\.rel\\.ro")
      math(EXPR relro_objects "${relro_objects} + 1")
    elseif(section MATCHES "^\\.(data|bss|tdata|tbss)")
      list(FIND runtime "${name}" known)
      if(known EQUAL -1)
        list(APPEND found "${name} (${section})")
      endif()
    endif()
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "writable global data in the library: ${found}")
endif()
if(relro_objects GREATER 0 AND NOT headers MATCHES "RELRO")
  message(FATAL_ERROR "constant tables in .data.rel.ro, but the library has no RELRO segment")
endif()
