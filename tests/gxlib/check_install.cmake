# cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=... -DCC=... -DSOURCE=... [-DEXTRA_CFLAGS=...]
cmake_minimum_required(VERSION 3.16)
#       -P check_install.cmake
# Installs the gxlib and gxlib_dev components into PREFIX, checks the files, then builds
# and runs a C program against the installed copy using nothing but pkg-config.
file(REMOVE_RECURSE ${PREFIX})
# The library and its udev rule, then what building against it needs.
foreach(component gxlib gxlib_dev)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                          --component ${component}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed")
  endif()
endforeach()

foreach(f include/gx.h ${LIBDIR}/libgx.so ${LIBDIR}/libgx.so.1 ${LIBDIR}/pkgconfig/gx.pc
          lib/udev/rules.d/70-mirelo-gx.rules)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/lib/udev/rules.d/70-mirelo-gx.rules rules)
if(NOT rules MATCHES "SUBSYSTEM==\"hidraw\"" OR NOT rules MATCHES "2d28"
   OR NOT rules MATCHES "5732" OR NOT rules MATCHES "TAG\\+=\"uaccess\"")
  message(FATAL_ERROR "udev rule lacks subsystem, IDs or uaccess tag")
endif()

set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs gx
  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know gx")
endif()
message(STATUS "pkg-config --cflags --libs gx: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_CFLAGS}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${extra} ${SOURCE} ${flags}
                        -o ${PREFIX}/gx_c_client
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building against the installed library failed:\n${err}")
endif()
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
execute_process(COMMAND ${PREFIX}/gx_c_client RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the program built against the installed library failed")
endif()
