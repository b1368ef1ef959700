# zentile_emulator_scene: the emulator's scene and the engine that serves it, without
# any transport. Platform-neutral: the Linux and the Windows servers both link it.
add_library(zentile_emulator_scene STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scene.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp)
target_include_directories(zentile_emulator_scene PUBLIC
  ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/include)
# The dump's JSON (nlohmann-json, header-only) and its CRC-32 (zlib). The cross build
# finds the JSON headers among its copied header-only dependencies.
find_package(ZLIB REQUIRED)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.10 REQUIRED)
  target_link_libraries(zentile_emulator_scene PRIVATE nlohmann_json::nlohmann_json)
endif()
target_link_libraries(zentile_emulator_scene PUBLIC zentile_schema
                      PRIVATE zentile_protocol ZLIB::ZLIB zentile_deps zentile_warnings)
