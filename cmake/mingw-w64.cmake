# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for
# std::thread), everything linked statically. The Windows builds of the libraries live in one
# prefix: QM_WIN_DEPS (cache or environment), by default build-windows-deps/prefix beside this tree.
# Programs run through Wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest runs the test executables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_qm_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_qm_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qm_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qm_triple}-windres)
set(CMAKE_AR ${_qm_triple}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_qm_triple}-ranlib CACHE FILEPATH "ranlib")

if(NOT QM_WIN_DEPS)
  if(DEFINED ENV{QM_WIN_DEPS})
    set(QM_WIN_DEPS $ENV{QM_WIN_DEPS})
  else()
    get_filename_component(QM_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix ABSOLUTE)
  endif()
endif()
set(QM_WIN_DEPS ${QM_WIN_DEPS} CACHE PATH "prefix of the Windows builds of the libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH ${QM_WIN_DEPS} /usr/${_qm_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries, with what their static archives need.
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WIN_DEPS}/lib/pkgconfig:${QM_WIN_DEPS}/share/pkgconfig:/usr/${_qm_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "arguments for pkg-config")

# FindOpenSSL then adds what the static libraries need from Windows (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QM_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QM_WINE)
  find_program(QM_WINE NAMES wine64 wine)
endif()
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE})
endif()
