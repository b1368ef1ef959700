# Windows: the local RPC transport on the Windows RPC runtime, in zentile.dll.
include(${PROJECT_SOURCE_DIR}/cmake/zentile_widl.cmake)

zentile_widl(${PROJECT_SOURCE_DIR}/src/zentile/protocol/engine_channel.idl client
             ${CMAKE_CURRENT_BINARY_DIR}/engine_channel engine_channel_client
             -DZENTILE_COUNTED_REPLY)

# The RPC mechanics of IEngineChannel without the library: the client stub and the
# exception guard. A test that sends bytes of its own links them too.
add_library(zentile_engine_channel_client OBJECT
  ${engine_channel_client}
  zentile/c-api/windows/reply_array.c
  zentile/c-api/windows/seh_guard.c)
target_include_directories(zentile_engine_channel_client
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/engine_channel)
target_link_libraries(zentile_engine_channel_client PRIVATE zentile_warnings INTERFACE rpcrt4)

# The stub memory routines on the C heap, apart from the transport, so that a test can
# link counting ones instead.
add_library(zentile_stub_memory OBJECT zentile/c-api/windows/stub_memory.c)
target_link_libraries(zentile_stub_memory PRIVATE zentile_warnings INTERFACE rpcrt4)

target_sources(zentile_transport PRIVATE zentile/c-api/windows/platform.cpp)
target_link_libraries(zentile_transport PUBLIC zentile_engine_channel_client)

set_target_properties(zentile PROPERTIES PREFIX "")  # ships as zentile.dll
target_link_libraries(zentile PRIVATE zentile_engine_channel_client zentile_stub_memory)
# Beside the application only system DLLs: the C++ runtime, libgcc and winpthread are
# linked in statically.
target_link_options(zentile PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)

# What an MSVC or clang-cl project links with, beside mingw's libzentile.dll.a: zentile.def,
# written from the one list of exports, and the import library zentile.lib made from it
# (in the short import format that MSVC's lib.exe writes). The DLL itself is linked as
# before; its exports come from ZENTILE_API.
include(${CMAKE_CURRENT_LIST_DIR}/../exports.cmake)
list(JOIN ZENTILE_EXPORTS "\n  " zentile_def_exports)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/zentile.def
     CONTENT "LIBRARY zentile.dll\nEXPORTS\n  ${zentile_def_exports}\n")
find_program(ZENTILE_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT ZENTILE_DLLTOOL AND CMAKE_DLLTOOL)
  set(ZENTILE_DLLTOOL ${CMAKE_DLLTOOL})  # binutils' dlltool of the mingw-w64 toolchain
endif()
if(NOT ZENTILE_DLLTOOL)
  message(FATAL_ERROR "zentile.lib needs llvm-dlltool or the toolchain's dlltool")
endif()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/zentile.lib
  COMMAND ${ZENTILE_DLLTOOL} -m i386:x86-64 -d ${CMAKE_CURRENT_BINARY_DIR}/zentile.def
          -l ${CMAKE_CURRENT_BINARY_DIR}/zentile.lib -D zentile.dll
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/zentile.def
  COMMENT "Writing the MSVC import library zentile.lib")
add_custom_target(zentile_msvc_import_library ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/zentile.lib)
set(ZENTILE_MSVC_IMPORT_FILES ${CMAKE_CURRENT_BINARY_DIR}/zentile.lib
    ${CMAKE_CURRENT_BINARY_DIR}/zentile.def PARENT_SCOPE)  # installed by zentile_install

zentile_version_resource(zentile "zentile client library")
