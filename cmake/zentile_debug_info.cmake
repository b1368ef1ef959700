# ZENTILE_SPLIT_DEBUG_INFO (preset windows-release): the shipped DLL and programs carry no
# debug information; each has it in <file>.debug beside it, and names that file in a debug
# link (.gnu_debuglink, with its CRC), which gdb and other debuggers follow. So the DLL
# stays small and a crash in it can still be read.
option(ZENTILE_SPLIT_DEBUG_INFO "Move the debug information of the DLL/library and the emulator into <file>.debug" OFF)
if(ZENTILE_SPLIT_DEBUG_INFO AND NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "ZENTILE_SPLIT_DEBUG_INFO needs objcopy (CMAKE_OBJCOPY)")
endif()

# zentile_split_debug_info(TARGET): after each link, keeps the debug sections in
# <file>.debug and strips them from the file, adding the link. Call it where TARGET is
# defined.
function(zentile_split_debug_info target)
  if(NOT ZENTILE_SPLIT_DEBUG_INFO)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    COMMENT "Moving the debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
