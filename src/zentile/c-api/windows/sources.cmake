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

# The transport without its stub memory routines, so that a test can link counting ones.
add_library(zentile_windows_transport OBJECT zentile/c-api/windows/platform.cpp)
target_link_libraries(zentile_windows_transport
  PUBLIC zentile_core zentile_engine_channel_client PRIVATE zentile_warnings)

add_library(zentile SHARED
  $<TARGET_OBJECTS:zentile_core>
  $<TARGET_OBJECTS:zentile_engine_channel_client>
  $<TARGET_OBJECTS:zentile_windows_transport>
  zentile/c-api/windows/stub_memory.c)
set_target_properties(zentile PROPERTIES PREFIX "")  # ships as zentile.dll
target_include_directories(zentile PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(zentile PRIVATE zentile_schema zentile_warnings rpcrt4)
target_compile_definitions(zentile PRIVATE ZENTILE_BUILDING=1)
# Beside the application only system DLLs: the C++ runtime, libgcc and winpthread are
# linked in statically.
target_link_options(zentile PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
