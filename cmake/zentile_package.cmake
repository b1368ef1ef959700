# The release packages of what `cmake --install` lays out, made by `cpack` in the build
# folder (or the build's target `package`); see docs/windows.md for what each holds.
#   Windows: zentile-<version>-windows-x64.zip           (preset windows-release)
#   Linux:   zentile-<version>-linux-x86_64.tar.gz and
#            zentile_<version>_<arch>.deb, installed under /usr   (preset linux-package)
# Each holds bin/, lib/, include/ and share/ at its top.
set(CPACK_PACKAGE_NAME zentile)
set(CPACK_PACKAGE_VENDOR "The zentile authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "linux-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
  # Shipped binaries carry no symbols that nothing needs.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The zentile authors")
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # The packages of the libraries that the library and the emulator link.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian keeps each package's licence as /usr/share/doc/<package>/copyright.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME copyright COMPONENT docs)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)
