# Linux: the local RPC transport over a Unix socket, on the protocol's client side.
target_sources(zentile_transport PRIVATE
  zentile/c-api/linux/engine_client.cpp
  zentile/c-api/linux/platform.cpp)
target_link_libraries(zentile_transport PUBLIC zentile_protocol)

# Only the API functions leave the library: the linked-in protocol stays hidden, and the
# version script also keeps the C++ library's unique inline objects local.
set(ZENTILE_EXPORTS_MAP ${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/linux/exports.map)
target_link_options(zentile PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
                    -Wl,--version-script=${ZENTILE_EXPORTS_MAP})
set_property(TARGET zentile APPEND PROPERTY LINK_DEPENDS ${ZENTILE_EXPORTS_MAP})
set_target_properties(zentile PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ZENTILE_SOVERSION})
