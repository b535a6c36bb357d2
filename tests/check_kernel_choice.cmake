# ulo_vs_init picks the kernel table the CPU runs, and the output does not
# depend on it: the program tests/cpu/kernel_choice.cpp runs natively and
# under qemu-x86_64 as an AVX2 CPU (Haswell), CPUs without AVX2 (Nehalem,
# and Penryn, which has SSE4.1 but not SSE4.2: SSE4.1) and one without
# SSE4.1 (core2duo: the reference). qemu executes AVX2 whatever CPU it
# reports, so this shows the choice follows cpuid; that no AVX2 code runs
# outside the AVX2 kernels is check_simd_registers.cmake's part. A build
# with ULO_CHECK_SIMD names its tables "NAME, checked".
function(run_choice out_name out_digest)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  if(NOT out MATCHES "table ([^ ,]+)(, checked)? digest ([0-9a-f]+)")
    message(FATAL_ERROR "${ARGN}: no table and digest in its output")
  endif()
  set(${out_name} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${out_digest} "${CMAKE_MATCH_3}" PARENT_SCOPE)
endfunction()

run_choice(native_table native_digest ${PROG})
message(STATUS "native: ${native_table}, ${native_digest}")
foreach(cpu_expect IN ITEMS "Haswell:avx2" "Nehalem:sse4.1" "Penryn:sse4.1" "core2duo:c")
  string(REPLACE ":" ";" pair "${cpu_expect}")
  list(GET pair 0 cpu)
  list(GET pair 1 expect)
  if(NOT SIMD)
    set(expect c)
  endif()
  run_choice(table digest ${QEMU} -cpu ${cpu} ${PROG})
  message(STATUS "${cpu}: ${table}, ${digest}")
  if(NOT table STREQUAL expect)
    message(FATAL_ERROR "as ${cpu}, init chose the ${table} table, not ${expect}")
  endif()
  if(NOT digest STREQUAL native_digest)
    message(FATAL_ERROR "as ${cpu} (${table}) the output differs from the native run (${native_table})")
  endif()
endforeach()
