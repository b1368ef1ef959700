# Windows: the local RPC transport on the Windows RPC runtime, in zentile.dll.
include(${PROJECT_SOURCE_DIR}/cmake/zentile_widl.cmake)

zentile_widl(${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/windows/engine_channel.idl client
             ${CMAKE_CURRENT_BINARY_DIR}/engine_channel engine_channel_client)

# The transport without its stub memory routines, so that a test can link counting ones.
add_library(zentile_windows_transport OBJECT
  ${engine_channel_client}
  zentile/c-api/windows/platform.cpp
  zentile/c-api/windows/seh_guard.c)
target_include_directories(zentile_windows_transport
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/engine_channel)
target_link_libraries(zentile_windows_transport PUBLIC zentile_core PRIVATE zentile_warnings)
target_link_libraries(zentile_windows_transport INTERFACE rpcrt4)

add_library(zentile SHARED
  $<TARGET_OBJECTS:zentile_core>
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
