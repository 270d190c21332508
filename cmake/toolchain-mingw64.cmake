# Cross build for Windows x86-64 with Debian's mingw-w64 (GCC 12, posix thread model, so
# std::thread and std::mutex work). Everything links statically: the executables need no
# DLLs beside them, which is also what lets them run under a bare Wine prefix.
#
# HUSHWAY_WINDEPS_PREFIX names the folder scripts/windeps.sh filled with the Windows builds of
# our dependencies; it is searched before the mingw-w64 system root (which has zlib).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_hushway_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_hushway_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_hushway_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_hushway_triple}-windres)
set(CMAKE_AR ${_hushway_triple}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_hushway_triple}-ranlib CACHE FILEPATH "ranlib")

if(NOT HUSHWAY_WINDEPS_PREFIX AND DEFINED ENV{HUSHWAY_WINDEPS_PREFIX})
  set(HUSHWAY_WINDEPS_PREFIX "$ENV{HUSHWAY_WINDEPS_PREFIX}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HUSHWAY_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${HUSHWAY_WINDEPS_PREFIX} /usr/${_hushway_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must never answer with the host's .pc files.
set(_hushway_pc_dirs /usr/${_hushway_triple}/lib/pkgconfig)
if(HUSHWAY_WINDEPS_PREFIX)
  list(PREPEND _hushway_pc_dirs ${HUSHWAY_WINDEPS_PREFIX}/lib/pkgconfig)
endif()
list(JOIN _hushway_pc_dirs ":" _hushway_pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_hushway_pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# FindOpenSSL then picks libssl.a/libcrypto.a and adds ws2_32 and crypt32 after them.
set(OPENSSL_USE_STATIC_LIBS TRUE)
