# cmake -DNM=<nm> -DFILE=<program> [-DSANITIZE=ON] -P check_np_exports.cmake
# The program must offer exactly the nine gx_ calls among its defined dynamic symbols.
cmake_minimum_required(VERSION 3.16)
set(expected gx_close gx_deinit gx_dev_list gx_init gx_open gx_r_info gx_r_param gx_relay
    gx_w_param)
# What the linker itself puts into every executable's dynamic table.
set(linker_symbols _IO_stdin_used __bss_start _edata _end _init _fini __data_start
    data_start __dso_handle _fp_hw)
execute_process(COMMAND ${NM} -D --defined-only ${FILE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${FILE}")
endif()
message(STATUS "nm -D --defined-only ${FILE}:\n${out}")
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    set(kind ${CMAKE_MATCH_1})
    set(sym ${CMAKE_MATCH_2})
    # name@VERSION: a system library's variable the program refers to, not an offer.
    # In sanitizer builds the runtimes' own symbols land here, and UBSan's vptr check makes
    # the program carry weak copies (kind V) of type information that Qt's libraries also
    # define; the dynamic linker unifies those, they are no interface of the program.
    if(sym MATCHES "@" OR sym IN_LIST linker_symbols)
      continue()
    endif()
    if(SANITIZE AND (sym MATCHES "^__(asan|ubsan|lsan|sanitizer)_" OR
                     (kind STREQUAL "V" AND sym MATCHES "^_ZT[IS]")))
      continue()
    endif()
    list(APPEND found ${sym})
  endif()
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${FILE} exports [${found}], expected [${expected}]")
endif()
