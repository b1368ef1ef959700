# Linux: the local RPC transport over a Unix socket (stand-in for the Windows runtime).
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/zentile/c-api/linux/platform.cpp)
  return()  # TEMPORARY until the Linux transport lands
endif()
add_library(zentile SHARED
  $<TARGET_OBJECTS:zentile_core>
  zentile/c-api/linux/platform.cpp)
target_include_directories(zentile PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_include_directories(zentile PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zentile PRIVATE zentile_schema zentile_warnings)
target_compile_definitions(zentile PRIVATE ZENTILE_BUILDING=1)
target_link_options(zentile PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
set_target_properties(zentile PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
