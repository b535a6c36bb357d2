# The front-ends and the benchmarks keep to their floors. A quoted include
# must name a file of the including folder or of its own front-end, or:
#   tools/common (the layer every front-end shares): only tools/common and
#     the public interface (include/); no front-end, no library source and
#     none of libsndfile, soxr or LV2 (angle includes), except soxr in
#     tools/common/resample, the one place that wraps it;
#   a front-end (tools/render, tools/response, tools/hrtf_gen, plugins/lv2,
#     plugins/android): tools/common ("common/..." or its plain name), the
#     public interface, and of the library's sources only the hosted copy's
#     message hook (src/core/hosted_message.h); never another front-end;
#   bench/: the public interface, the front-end layer (tools/common, for the
#     benchmarks of a front-end), the Android effect's interface
#     (plugins/android/effect_api.h, which its framework defines) and, in
#     the kernel benchmarks (bench_kernels*.cpp) alone, the kernel contract
#     (src/kernels/kernels.h); no other library header.
# An include that resolves to none of these, or to nothing, is refused.
# Run as cmake -DROOT=<source dir> -P this file.
set(front_ends tools/render tools/response tools/hrtf_gen plugins/lv2 plugins/android)
set(bad "")
foreach(dir tools/common ${front_ends} bench)
  if(NOT IS_DIRECTORY ${ROOT}/${dir})
    continue()
  endif()
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.cc ${ROOT}/${dir}/*.c)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${ROOT} ${f})
    get_filename_component(here ${f} DIRECTORY)
    get_filename_component(file_name ${f} NAME)
    # What a file of this folder may reach, and where its names resolve.
    if(dir STREQUAL "tools/common")
      set(allowed "^(tools/common|include)/")
      set(bases ${here} ${ROOT}/${dir} ${ROOT}/tools ${ROOT}/include)
    elseif(dir STREQUAL "bench")
      set(allowed "^(bench/|include/|tools/common/|plugins/android/effect_api\\.h$)")
      if(file_name MATCHES "^bench_kernels")
        set(allowed "^(bench/|include/|tools/common/|plugins/android/effect_api\\.h$|src/kernels/kernels\\.h$)")
      endif()
      set(bases ${here} ${ROOT}/${dir} ${ROOT}/tools ${ROOT}/include ${ROOT}/plugins/android ${ROOT}/src)
    else()
      set(allowed "^(${dir}/|tools/common/|include/|src/core/hosted_message\\.h$)")
      set(bases ${here} ${ROOT}/${dir} ${ROOT}/tools ${ROOT}/tools/common ${ROOT}/include ${ROOT}/src)
    endif()
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" name "${line}")
      if(line MATCHES "<")
        if(dir STREQUAL "tools/common" AND name MATCHES "^(sndfile|soxr|lv2)"
           AND NOT (name MATCHES "^soxr" AND rel MATCHES "^tools/common/resample/"))
          list(APPEND bad "${rel}: ${line}")
        endif()
        continue()
      endif()
      # The first folder that holds the name decides, as the compiler's
      # search does; "../" never passes.
      set(ok FALSE)
      if(NOT name MATCHES "\\.\\./")
        foreach(base ${bases})
          if(EXISTS ${base}/${name})
            file(REAL_PATH ${base}/${name} target)
            file(RELATIVE_PATH target_rel ${ROOT} ${target})
            if(target_rel MATCHES "${allowed}")
              set(ok TRUE)
            endif()
            break()
          endif()
        endforeach()
      endif()
      if(NOT ok)
        list(APPEND bad "${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "includes across the front-ends' floors:\n  ${bad}")
endif()
