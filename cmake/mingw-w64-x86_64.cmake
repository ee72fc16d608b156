# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex work). Libraries and headers come only from the prefix that scripts/build-windows
# builds (OpenSSL, libcurl, libjpeg-turbo, libyuv, plus CMake packages for the host's header-only
# Boost, nlohmann/json and CLI11) and from the mingw sysroot, never from the host's /usr.
#
# The prefix: -DORVI_WINDOWS_DEPS=<dir> or the environment variable of the same name.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_orvi_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_orvi_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_orvi_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_orvi_triple}-windres)

if(NOT ORVI_WINDOWS_DEPS AND DEFINED ENV{ORVI_WINDOWS_DEPS})
  set(ORVI_WINDOWS_DEPS "$ENV{ORVI_WINDOWS_DEPS}")
endif()
if(NOT ORVI_WINDOWS_DEPS)
  message(FATAL_ERROR "Set ORVI_WINDOWS_DEPS to the prefix that scripts/build-windows made.")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVI_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${ORVI_WINDOWS_DEPS}" /usr/${_orvi_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR "${ORVI_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config sees the prefix's .pc files (libturbojpeg) and none of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVI_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
