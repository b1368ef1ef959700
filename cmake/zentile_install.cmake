# What `cmake --install` lays out, and how other builds find it:
#   include/zentile.h, include/zentile.hpp (the C++ API, header-only)
#   lib/libzentile.so* (Windows: bin/zentile.dll, and in lib/ mingw's import library
#                       libzentile.dll.a, MSVC's zentile.lib and zentile.def)
#   <file>.debug beside the library and the emulator, with ZENTILE_SPLIT_DEBUG_INFO
#   bin/zentile-emulator (when built)
#   lib/cmake/zentile/  find_package(zentile CONFIG) -> target zentile::zentile
#   lib/pkgconfig/zentile.pc
#   lib/python3.X/site-packages/zentile/  the Python package, which finds this library
#                       first (ZENTILE_INSTALL_PYTHONDIR; component python)
#   share/doc/zentile/  LICENSE, CHANGELOG.md, the guides (links pointed at the installed
#                       files), the example, and the API reference once `docs` has been
#                       built
# Targets defined elsewhere are installed from here so their folders stay about building.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZENTILE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zentile)

install(FILES ${PROJECT_SOURCE_DIR}/include/zentile.h ${PROJECT_SOURCE_DIR}/include/zentile.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

install(TARGETS zentile EXPORT zentile-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT devel
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(ZENTILE_MSVC_IMPORT_FILES)
  install(FILES ${ZENTILE_MSVC_IMPORT_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
endif()
if(ZENTILE_SPLIT_DEBUG_INFO)
  if(WIN32)
    set(zentile_library_dir ${CMAKE_INSTALL_BINDIR})
  else()
    set(zentile_library_dir ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES $<TARGET_FILE:zentile>.debug DESTINATION ${zentile_library_dir}
          COMPONENT runtime)
endif()
install(EXPORT zentile-targets NAMESPACE zentile:: DESTINATION ${ZENTILE_CMAKE_DIR}
        COMPONENT devel)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/zentile-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/zentile-config.cmake
  INSTALL_DESTINATION ${ZENTILE_CMAKE_DIR})
# 0.x: a new minor version may change the API, so only the same minor one satisfies.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/zentile-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zentile-config.cmake
              ${PROJECT_BINARY_DIR}/package/zentile-config-version.cmake
        DESTINATION ${ZENTILE_CMAKE_DIR} COMPONENT devel)

# The .pc file names the prefix relative to itself, so an installed tree can be moved.
file(RELATIVE_PATH ZENTILE_PC_TO_PREFIX
     /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZENTILE_PC_TO_PREFIX "${ZENTILE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zentile.pc.in
               ${PROJECT_BINARY_DIR}/package/zentile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zentile.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

if(ZENTILE_PYTHON_BUILD_INFO)  # python/CMakeLists.txt wrote it: the version, the way here
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zentile/
          DESTINATION ${ZENTILE_INSTALL_PYTHONDIR}/zentile COMPONENT python
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
          PATTERN "_build.py" EXCLUDE PATTERN "__pycache__" EXCLUDE)
  install(FILES ${ZENTILE_PYTHON_BUILD_INFO} DESTINATION ${ZENTILE_INSTALL_PYTHONDIR}/zentile
          COMPONENT python)
endif()

if(ZENTILE_BUILD_EMULATOR)
  install(TARGETS zentile-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT emulator)
  if(ZENTILE_SPLIT_DEBUG_INFO)
    install(FILES $<TARGET_FILE:zentile-emulator>.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT emulator)
  endif()
endif()

# The guides link to the header, the example and the Python binding by their places in
# the source tree. Installed copies link to where those are installed instead: the
# header under include/, the example and the binding's README beside the guides.
function(zentile_installed_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "/prefix/${dir}" PARENT_SCOPE)
  endif()
endfunction()
zentile_installed_path(zentile_doc_at ${CMAKE_INSTALL_DOCDIR})
zentile_installed_path(zentile_include_at ${CMAKE_INSTALL_INCLUDEDIR})
file(RELATIVE_PATH zentile_doc_to_include ${zentile_doc_at} ${zentile_include_at})

set(zentile_guide_dir ${PROJECT_BINARY_DIR}/package/doc)
file(GLOB ZENTILE_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md)
set(zentile_installed_guides)
foreach(source IN LISTS ZENTILE_GUIDES ITEMS ${PROJECT_SOURCE_DIR}/python/README.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "](../include/zentile.h)" "](${zentile_doc_to_include}/zentile.h)" text "${text}")
  string(REPLACE "](../include/zentile.hpp)" "](${zentile_doc_to_include}/zentile.hpp)" text
                 "${text}")
  string(REPLACE "](../examples/" "](examples/" text "${text}")
  string(REPLACE "](../python/README.md)" "](python.md)" text "${text}")
  string(REPLACE "](../docs/" "](" text "${text}")
  get_filename_component(name ${source} NAME)
  if(source STREQUAL "${PROJECT_SOURCE_DIR}/python/README.md")
    set(name python.md)
  endif()
  file(WRITE ${zentile_guide_dir}/${name} "${text}")
  list(APPEND zentile_installed_guides ${zentile_guide_dir}/${name})
endforeach()
file(GLOB ZENTILE_PICTURES ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${zentile_installed_guides} ${ZENTILE_PICTURES}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/demo.c ${PROJECT_SOURCE_DIR}/examples/demo.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT docs)
if(TARGET docs)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
          COMPONENT docs OPTIONAL)
endif()
