# Linux: the local RPC transport over a Unix socket (stand-in for the Windows runtime).

# The protocol (frames, sockets) and the stand-in runtime. The emulator's server shares
# the protocol part; tests link it to drive either side alone.
add_library(zentile_lrpc STATIC
  zentile/c-api/linux/lrpc_codec.cpp
  zentile/c-api/linux/lrpc_socket.cpp
  zentile/c-api/linux/rpc_runtime.cpp)
target_include_directories(zentile_lrpc PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zentile_lrpc PRIVATE zentile_warnings)
find_package(Threads REQUIRED)
target_link_libraries(zentile_lrpc PUBLIC Threads::Threads)

add_library(zentile SHARED
  $<TARGET_OBJECTS:zentile_core>
  zentile/c-api/linux/platform.cpp)
target_include_directories(zentile PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_include_directories(zentile PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zentile PRIVATE zentile_lrpc zentile_schema zentile_warnings)
target_compile_definitions(zentile PRIVATE ZENTILE_BUILDING=1)
# Only the API functions leave the library: the linked-in runtime stays hidden, and the
# version script also keeps the C++ library's unique inline objects local.
set(ZENTILE_EXPORTS_MAP ${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/linux/exports.map)
target_link_options(zentile PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
                    -Wl,--version-script=${ZENTILE_EXPORTS_MAP})
set_property(TARGET zentile APPEND PROPERTY LINK_DEPENDS ${ZENTILE_EXPORTS_MAP})
set_target_properties(zentile PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
