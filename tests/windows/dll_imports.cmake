# zentile.dll imports only system DLLs: no C++ runtime, libgcc or winpthread DLL has to
# ship beside it. The list is exact, so that a new dependency is a decision.
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<zentile.dll> -P dll_imports.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed kernel32.dll msvcrt.dll rpcrt4.dll)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${errors}")
endif()

set(imported)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^\tDLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" name)
    list(APPEND imported ${name})
  endif()
endforeach()

set(unexpected ${imported})
list(REMOVE_ITEM unexpected ${allowed})
if(unexpected)
  string(JOIN ", " text ${unexpected})
  message(FATAL_ERROR "${LIBRARY} imports DLLs that are not part of Windows: ${text}")
endif()
if(NOT "rpcrt4.dll" IN_LIST imported)
  message(FATAL_ERROR "${LIBRARY} does not import the RPC runtime (rpcrt4.dll)")
endif()
message(STATUS "${LIBRARY} imports only ${imported}")
