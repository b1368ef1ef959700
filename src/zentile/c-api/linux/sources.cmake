# Linux: the local RPC transport over a Unix socket, on the protocol's client side.

# The transport alone, so that a test can drive the platform functions directly.
add_library(zentile_linux_transport OBJECT
  zentile/c-api/linux/engine_client.cpp
  zentile/c-api/linux/platform.cpp)
target_include_directories(zentile_linux_transport PRIVATE ${PROJECT_SOURCE_DIR}/include
                           ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zentile_linux_transport PUBLIC zentile_protocol
                      PRIVATE zentile_schema zentile_warnings)
target_compile_definitions(zentile_linux_transport PRIVATE ZENTILE_BUILDING=1)

add_library(zentile SHARED
  $<TARGET_OBJECTS:zentile_core>
  $<TARGET_OBJECTS:zentile_linux_transport>)
target_include_directories(zentile PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(zentile PRIVATE zentile_protocol zentile_schema zentile_warnings)
target_compile_definitions(zentile PRIVATE ZENTILE_BUILDING=1)
# Only the API functions leave the library: the linked-in protocol stays hidden, and the
# version script also keeps the C++ library's unique inline objects local.
set(ZENTILE_EXPORTS_MAP ${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/linux/exports.map)
target_link_options(zentile PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
                    -Wl,--version-script=${ZENTILE_EXPORTS_MAP})
set_property(TARGET zentile APPEND PROPERTY LINK_DEPENDS ${ZENTILE_EXPORTS_MAP})
set_target_properties(zentile PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ZENTILE_SOVERSION})
