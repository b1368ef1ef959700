# The Windows emulator's feel and swipe answers against the Linux emulator's, on the same
# scene (live_answers.cpp): the same bytes. The Linux program comes from the Linux build,
# which scripts/test builds first; without it this fails rather than passes unchecked.
#   cmake -DLINUX_ANSWERS=<live_answers> -DWINDOWS_ANSWERS=<live_answers.exe> -DRUN=<wine-run.sh;prefix> -P ...
if(NOT EXISTS "${LINUX_ANSWERS}")
  message(FATAL_ERROR "no Linux live_answers at ${LINUX_ANSWERS}: build the linux preset first "
                      "(or set ZENTILE_LINUX_LIVE_ANSWERS)")
endif()
execute_process(COMMAND ${LINUX_ANSWERS} RESULT_VARIABLE linux_result OUTPUT_VARIABLE linux_answers
                ERROR_VARIABLE linux_errors TIMEOUT 60)
execute_process(COMMAND ${RUN} ${WINDOWS_ANSWERS} RESULT_VARIABLE windows_result
                OUTPUT_VARIABLE windows_answers ERROR_VARIABLE windows_errors TIMEOUT 60)
if(NOT linux_result EQUAL 0)
  message(FATAL_ERROR "the Linux emulator's answers failed (${linux_result}):\n${linux_errors}")
endif()
if(NOT windows_result EQUAL 0)
  message(FATAL_ERROR "the Windows emulator's answers failed (${windows_result}):\n${windows_errors}")
endif()
# The Windows program's C runtime ends its lines in \r\n.
string(REPLACE "\r\n" "\n" windows_answers "${windows_answers}")
string(REGEX MATCHALL "GET [^\n]*\n200 " answered "${linux_answers}")
list(LENGTH answered answered_count)
if(answered_count LESS 8)
  message(FATAL_ERROR "too few answers of 200 to compare (${answered_count}):\n${linux_answers}")
endif()
if(NOT linux_answers STREQUAL windows_answers)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/live_answers_linux.txt "${linux_answers}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/live_answers_windows.txt "${windows_answers}")
  message(FATAL_ERROR "the answers differ: see ${CMAKE_CURRENT_BINARY_DIR}/live_answers_linux.txt "
                      "and live_answers_windows.txt")
endif()
message(STATUS "${answered_count} answers of 200 and the refusals agree")
