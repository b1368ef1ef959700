# Cross build for Windows x64 with Debian's mingw-w64 (posix thread model: the win32
# model of g++ 12 has no std::mutex or std::thread). Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENTILE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTILE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTILE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTILE_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZENTILE_MINGW_TRIPLET})

# Host tools (flatc, widl) from the host; headers and libraries only from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine, where the compiler's runtime DLLs are not on the path: link
# the C++ runtime, libgcc and winpthread into them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# g++ 12 in C++23 mode emits std::type_info::operator== inline where libstdc++.a also
# defines it (GCC bug 110572), so a static link sees it twice. Both definitions are the
# same function; the Linux build still catches real duplicates of our own.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--allow-multiple-definition")

# Tests and gtest discovery run the Windows programs through Wine, one prefix per build.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
    ${CMAKE_BINARY_DIR}/wineprefix)

# flatbuffers, fmt and nlohmann-json are header-only. The target has no copy of them, and
# putting the host's /usr/include on the path would pull in glibc's headers: give the
# build copies of just those folders, refreshed at every configure. (try_compile
# projects read this file too; they need none.)
set(zentile_deps_copy ${CMAKE_BINARY_DIR}/deps/include)
if(NOT CMAKE_IN_TRY_COMPILE AND (NOT ZENTILE_DEPS_INCLUDE_DIR OR
                                 ZENTILE_DEPS_INCLUDE_DIR STREQUAL zentile_deps_copy))
  file(COPY /usr/include/flatbuffers /usr/include/fmt /usr/include/nlohmann
       DESTINATION ${zentile_deps_copy})
  set(ZENTILE_DEPS_INCLUDE_DIR ${zentile_deps_copy}
      CACHE PATH "Header-only dependencies of the cross build")
endif()
