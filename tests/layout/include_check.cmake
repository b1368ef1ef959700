# Which room may include what: fails, naming file and line, on an include across a wall.
#   cmake -DSOURCE_DIR=<top of the tree> -P include_check.cmake
# - the emulator (tools/emulator) includes nothing of the library's: no zentile/c-api/;
# - the core (src/zentile/rpc, and src/zentile/c-api outside its platform folders)
#   includes no platform folder and no Windows header;
# - the protocol (src/zentile/protocol) includes nothing of the library's.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(violations "")

# check(<rule> <regex of forbidden include targets> <files...>)
function(check rule forbidden)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        set(target ${CMAKE_MATCH_1})
        if(target MATCHES "${forbidden}")
          file(RELATIVE_PATH where ${SOURCE_DIR} ${file})
          set(violations "${violations}\n  ${where}: ${rule}: ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(sources *.c *.cpp *.h)
list(TRANSFORM sources PREPEND ${SOURCE_DIR}/tools/emulator/ OUTPUT_VARIABLE patterns)
file(GLOB_RECURSE emulator_files ${patterns})
check("the emulator includes nothing of the library" "^zentile/c-api/" ${emulator_files})

file(GLOB_RECURSE core_files ${SOURCE_DIR}/src/zentile/rpc/*)
file(GLOB core_api_files ${SOURCE_DIR}/src/zentile/c-api/*.cpp ${SOURCE_DIR}/src/zentile/c-api/*.h)
check("the core includes no platform code"
      "^zentile/c-api/(linux|windows)/|^(windows|rpc|rpcndr|winsock2|unistd|sys/.*)\\.h$"
      ${core_files} ${core_api_files})

file(GLOB_RECURSE protocol_files ${SOURCE_DIR}/src/zentile/protocol/*)
check("the protocol includes nothing of the library" "^zentile/(c-api|rpc)/" ${protocol_files})

list(LENGTH emulator_files emulator_count)
list(LENGTH core_files core_count)
list(LENGTH core_api_files core_api_count)
if(emulator_count EQUAL 0 OR core_count EQUAL 0 OR core_api_count EQUAL 0)
  message(FATAL_ERROR "no files found under ${SOURCE_DIR}: the check would pass vacuously")
endif()
if(violations)
  message(FATAL_ERROR "includes across the rooms' walls:${violations}")
endif()
