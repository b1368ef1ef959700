# Linux: the local RPC transport over a Unix socket, on the protocol's client side.
target_sources(zentile_transport PRIVATE
  zentile/c-api/linux/engine_client.cpp
  zentile/c-api/linux/platform.cpp
  zentile/c-api/linux/upload_block.cpp)
target_link_libraries(zentile_transport PUBLIC zentile_protocol)

# Only the API functions leave the library: the linked-in protocol stays hidden, and the
# version script also keeps the C++ library's unique inline objects local.
set(ZENTILE_EXPORTS_MAP ${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/linux/exports.map)
# Its imports are bound when it is loaded (and its relocated data made read-only then),
# not one by one at their first call: else an application's first zentile_open runs
# the dynamic linker's lookups for every function it reaches.
target_link_options(zentile PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
                    -Wl,--version-script=${ZENTILE_EXPORTS_MAP} -Wl,-z,relro,-z,now)
set_property(TARGET zentile APPEND PROPERTY LINK_DEPENDS ${ZENTILE_EXPORTS_MAP})
set_target_properties(zentile PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ZENTILE_SOVERSION})
