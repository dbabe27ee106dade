# Compiles every case of trace_format_cases.cpp in one build of the plug-in (DIAGNOSTIC 1 or 0) and
# fails unless the calls that fit compile without a warning and every other case is refused by
# the check of TRACE's arguments, naming the reason.
# Run as: cmake -DCXX=<compiler> -DSOURCE_DIR=<project source> -DDIAGNOSTIC=<0|1>
#               -P trace_format_check.cmake

# Each case and what the compiler must name when it refuses it; nothing for the case that fits.
set(cases
  "fits="
  "wide_text_given_int=traceArgumentDoesNotFitItsConversion"
  "int_given_wide_text=traceArgumentDoesNotFitItsConversion"
  "text_given_wide_text=traceArgumentDoesNotFitItsConversion"
  "int_given_64_bits=traceArgumentDoesNotFitItsConversion"
  "64_bits_given_int=traceArgumentDoesNotFitItsConversion"
  "address_given_pointer=traceArgumentDoesNotFitItsConversion"
  "too_few_arguments=traceFormatHasMoreConversionsThanArguments"
  "too_many_arguments=traceFormatHasFewerConversionsThanArguments"
  "unchecked_conversion=traceFormatHasAConversionTraceDoesNotCheck")

set(failures "")
foreach(entry IN LISTS cases)
  string(REGEX MATCH "^([^=]*)=(.*)$" parts "${entry}")
  set(name "${CMAKE_MATCH_1}")
  set(expected "${CMAKE_MATCH_2}")
  execute_process(
    COMMAND "${CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror
            "-I${SOURCE_DIR}" "-I${SOURCE_DIR}/plugin"
            "-DCORVALE_DIAGNOSTIC=${DIAGNOSTIC}" "-DTRACE_CASE_${name}=1"
            "${SOURCE_DIR}/tests/plugin/trace_format_cases.cpp"
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE status)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "case ${name} should compile, but:\n${output}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "case ${name} compiled, but the check should have refused it\n")
  elseif(NOT output MATCHES "${expected}")
    string(APPEND failures "case ${name} was refused, but not for ${expected}:\n${output}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "TRACE format check (CORVALE_DIAGNOSTIC=${DIAGNOSTIC}):\n${failures}")
endif()
list(LENGTH cases total)
message(STATUS "TRACE format check (CORVALE_DIAGNOSTIC=${DIAGNOSTIC}): ${total} cases as expected")
