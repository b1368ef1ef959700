# What `cmake --install` lays out, and how other builds find it:
#   include/zentile.h
#   lib/libzentile.so* (Windows: bin/zentile.dll and lib/ import library)
#   bin/zentile-emulator
#   lib/cmake/zentile/  find_package(zentile CONFIG) -> target zentile::zentile
#   lib/pkgconfig/zentile.pc
#   share/doc/zentile/  the guides, and the API reference once `docs` has been built
# Targets defined elsewhere are installed from here so their folders stay about building.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZENTILE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zentile)

install(FILES ${PROJECT_SOURCE_DIR}/include/zentile.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

if(TARGET zentile)
  install(TARGETS zentile EXPORT zentile-targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                  NAMELINK_COMPONENT devel
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
endif()

if(TARGET zentile-emulator)
  install(TARGETS zentile-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT emulator)
endif()

file(GLOB ZENTILE_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${ZENTILE_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
if(TARGET docs)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
          COMPONENT docs OPTIONAL)
endif()
