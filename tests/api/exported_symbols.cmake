# The shared library exports exactly the 50 functions of the public header, as listed in
# src/zentile/c-api/exports.cmake: every one, and nothing else (no runtime, no C++ library
# objects, no helpers).
#   cmake -DNM=<nm> -DLIBRARY=<libzentile.so> -P exported_symbols.cmake
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<zentile.dll> -P exported_symbols.cmake
#   cmake -DNM=<llvm-nm> -DIMPORT_LIBRARY=ON -DLIBRARY=<zentile.lib> -P exported_symbols.cmake
# A DLL's export table names no symbol types: there every export is checked by name. An
# import library offers exactly the same functions, each imported from zentile.dll.
include(${CMAKE_CURRENT_LIST_DIR}/../../src/zentile/c-api/exports.cmake)
set(expected ${ZENTILE_EXPORTS})

list(LENGTH expected count)
if(NOT count EQUAL 50)
  message(FATAL_ERROR "the expected list holds ${count} names, not 50")
endif()

if(OBJDUMP)
  set(tool ${OBJDUMP} -p)
elseif(IMPORT_LIBRARY)
  set(tool ${NM})
else()
  set(tool ${NM} -D --defined-only)
endif()
execute_process(COMMAND ${tool} ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${LIBRARY}: ${errors}")
endif()

set(exported)
string(REPLACE "\n" ";" lines "${listing}")
if(OBJDUMP)
  # The export name table: "[Ordinal/Name Pointer] Table", then "\t[   n] <name>" lines.
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported ${CMAKE_MATCH_1})
    elseif(in_names)
      set(in_names FALSE)
    endif()
  endforeach()
elseif(IMPORT_LIBRARY)
  # "<member>:" heads each member, which is the DLL's name; a function's member defines
  # its import thunk "__imp_<name>" as text.
  set(wrong_members)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+):$" AND NOT CMAKE_MATCH_1 STREQUAL "zentile.dll")
      list(APPEND wrong_members ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[0-9a-fA-F]+ T __imp_(.+)$")
      list(APPEND exported ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(wrong_members)
    message(FATAL_ERROR "${LIBRARY} imports from other DLLs than zentile.dll: ${wrong_members}")
  endif()
else()
  # "<address> <type> <name>[@version]" per line; functions must be text symbols (T).
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
      list(APPEND exported ${CMAKE_MATCH_2})
      set(type_of_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${expected})
set(not_functions)
foreach(name IN LISTS expected)
  if(DEFINED type_of_${name} AND NOT type_of_${name} STREQUAL "T")
    list(APPEND not_functions "${name} (${type_of_${name}})")
  endif()
endforeach()

set(report "")
if(missing)
  string(JOIN "\n  " text ${missing})
  string(APPEND report "not exported:\n  ${text}\n")
endif()
if(unexpected)
  string(JOIN "\n  " text ${unexpected})
  string(APPEND report "exported but not part of the API:\n  ${text}\n")
endif()
foreach(entry IN LISTS not_functions)
  string(APPEND report "exported but not as a function: ${entry}\n")
endforeach()
if(report)
  message(FATAL_ERROR "${LIBRARY}:\n${report}")
endif()
message(STATUS "${LIBRARY} exports exactly the ${count} API functions")
