# zentile_emulator_render: the scene picture, over libpng. A build without libpng (the
# Windows cross build has none) gets no such target and an emulator without pictures.
if(NOT TARGET zentile_emulator_scene)
  include(${CMAKE_CURRENT_LIST_DIR}/scene.cmake)
endif()
# The fingertip model, which the picture draws by: plain C++, no libpng.
if(NOT TARGET zentile_emulator_fingertip)
  add_library(zentile_emulator_fingertip STATIC ${CMAKE_CURRENT_LIST_DIR}/fingertip.cpp)
  target_include_directories(zentile_emulator_fingertip PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zentile_emulator_fingertip PUBLIC zentile_emulator_scene
                        PRIVATE zentile_warnings)
endif()
find_package(PNG QUIET)
if(NOT PNG_FOUND)
  message(STATUS "libpng not found: the emulator draws no scene pictures")
  return()
endif()
add_library(zentile_emulator_render STATIC ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_include_directories(zentile_emulator_render PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zentile_emulator_render PUBLIC zentile_emulator_fingertip PNG::PNG
                      PRIVATE zentile_warnings)
