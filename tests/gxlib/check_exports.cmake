# cmake -DNM=<nm> -DFILES=<file;file...> -P check_exports.cmake
# Used for gxlib, its exporting probe and nodeprobe.
cmake_minimum_required(VERSION 3.16)
# Each file must export exactly the nine gx_ calls among its defined dynamic symbols.
set(expected gx_close gx_deinit gx_dev_list gx_init gx_open gx_r_info gx_r_param gx_relay
    gx_w_param)
# What the linker itself puts into every executable's dynamic table.
set(linker_symbols _IO_stdin_used __bss_start _edata _end _init _fini __data_start
    data_start __dso_handle _fp_hw)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} -D --defined-only ${file}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  message(STATUS "nm -D --defined-only ${file}:\n${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(found "")
  foreach(line IN LISTS lines)
    # A name@VERSION entry is a system library's variable the program refers to (a copy
    # relocation), not something the program offers; the sanitizer runtimes' unversioned
    # variables land there the same way in sanitizer builds.
    # A weak standard-library template instance (an unoptimised build emits its own copy
    # of, say, a std::string constructor) is exported by the linker only because
    # libstdc++ exports the same instance, so the two can be merged at run time; likewise
    # the weak type information (kind V) that UBSan's vptr check makes a program carry
    # beside Qt's own. Neither is something the program offers.
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
      set(type ${CMAKE_MATCH_1})
      set(sym ${CMAKE_MATCH_2})
      set(std_instance FALSE)
      if((type MATCHES "^[WVu]$" AND sym MATCHES "^_ZN?St") OR
         (type STREQUAL "V" AND sym MATCHES "^_ZT[IS]"))
        set(std_instance TRUE)
      endif()
      if(NOT sym MATCHES "@" AND NOT sym MATCHES "^__(asan|ubsan|lsan|sanitizer)_"
         AND NOT sym IN_LIST linker_symbols AND NOT std_instance)
        list(APPEND found ${sym})
      endif()
    endif()
  endforeach()
  list(SORT found)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${file} exports [${found}], expected [${expected}]")
  endif()
endforeach()
