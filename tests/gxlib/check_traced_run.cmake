# cmake -DPROGRAM=... -DLINE=... -P check_traced_run.cmake
# Runs PROGRAM with GX_TRACE=1. It passes only when the program itself passes (exit status
# 0, "all checks passed" on standard output) and LINE stands on a line of its own on
# standard error: a run whose checks failed must not pass on its trace alone.
cmake_minimum_required(VERSION 3.16)
set(ENV{GX_TRACE} 1)
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "standard output:\n${out}standard error:\n${err}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "all checks passed")
  message(FATAL_ERROR "${PROGRAM} failed with GX_TRACE set (exit status ${rc})")
endif()
string(REPLACE "\n" ";" lines "${err}")
list(FIND lines "${LINE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no line \"${LINE}\" on standard error")
endif()
