# The kernels' sources, each instruction set's file listed by name with its
# own flags. Sets ULO_KERNEL_SOURCES and ULO_KERNEL_TABLES (the tables this
# build holds, for the configure summary).
#
#   ULO_SIMD        the twins of the target's instruction sets (default ON);
#                   OFF builds the portable reference alone
#   ULO_CHECK_SIMD  every table entry also runs the reference and aborts on
#                   the first difference (needs ULO_SIMD)
set(ULO_KERNELS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ULO_KERNEL_SOURCES ${ULO_KERNELS_DIR}/kernels_c.cpp)

if(ULO_CHECK_SIMD AND NOT ULO_SIMD)
  message(FATAL_ERROR "ULO_CHECK_SIMD checks the instruction-set twins, which ULO_SIMD=OFF leaves out")
endif()

set(ULO_KERNEL_ARCH none)
if(ULO_SIMD)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ULO_KERNEL_ARCH x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
    include(CheckCXXSourceCompiles)
    check_cxx_source_compiles("#include <arm_neon.h>
      int main() { int32x4_t v = vdupq_n_s32(1); return vgetq_lane_s32(v, 0) - 1; }" ULO_HAVE_NEON)
    if(ULO_HAVE_NEON)
      set(ULO_KERNEL_ARCH arm)
    else()
      message(STATUS "ULO_SIMD: the compiler does not target NEON (add -mfpu=neon); reference kernels only")
    endif()
  else()
    message(STATUS "ULO_SIMD: no twins for ${CMAKE_SYSTEM_PROCESSOR}; reference kernels only")
  endif()
endif()

if(ULO_KERNEL_ARCH STREQUAL "x86")
  set(ULO_KERNEL_SELECT ${ULO_KERNELS_DIR}/x86/select_x86.cpp)
  list(APPEND ULO_KERNEL_SOURCES ${ULO_KERNEL_SELECT}
    ${ULO_KERNELS_DIR}/x86/kernels_sse4_1.cpp
    ${ULO_KERNELS_DIR}/x86/kernels_avx2.cpp)
  set_source_files_properties(${ULO_KERNELS_DIR}/x86/kernels_sse4_1.cpp PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties(${ULO_KERNELS_DIR}/x86/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  set(ULO_KERNEL_TABLES "c sse4.1 avx2")
elseif(ULO_KERNEL_ARCH STREQUAL "arm")
  set(ULO_KERNEL_SELECT ${ULO_KERNELS_DIR}/arm/select_neon.cpp)
  list(APPEND ULO_KERNEL_SOURCES ${ULO_KERNEL_SELECT} ${ULO_KERNELS_DIR}/arm/kernels_neon.cpp)
  set(ULO_KERNEL_TABLES "c neon")
else()
  set(ULO_KERNEL_SELECT ${ULO_KERNELS_DIR}/select_c.cpp)
  list(APPEND ULO_KERNEL_SOURCES ${ULO_KERNEL_SELECT})
  set(ULO_KERNEL_TABLES "c")
endif()
if(ULO_CHECK_SIMD)
  set_source_files_properties(${ULO_KERNEL_SELECT} PROPERTIES COMPILE_DEFINITIONS ULO_CHECK_SIMD)
  set(ULO_KERNEL_TABLES "${ULO_KERNEL_TABLES} (checked against the reference)")
endif()
message(STATUS "kernel tables: ${ULO_KERNEL_TABLES}")
