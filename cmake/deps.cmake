# Third-party libraries, all from Debian packages (scripts/deps installs them).
if(WIN32)
  include(cmake/windows-deps.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Boost 1.81: Asio, Beast and JSON are compiled once in third_party/ (separate
# compilation), so only the headers are taken from the package.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(fmt REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# Linear-time regular expressions: the tunnel client rewrites bodies of any size.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Video frames for viewers of a moving screen: VP8 from libvpx, the colour
# conversion from libyuv (which has no pkg-config file).
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
find_path(YUV_INCLUDE libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(pelora_yuv INTERFACE)
target_include_directories(pelora_yuv INTERFACE ${YUV_INCLUDE})
target_link_libraries(pelora_yuv INTERFACE ${YUV_LIBRARY})
find_package(OpenSSL REQUIRED)
# gzip answers of local services, decoded by the tunnel client.
find_package(ZLIB REQUIRED)
if(PELORA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NOT WIN32)
  find_package(X11 REQUIRED)
  # The capturer reads only what the X server reports as drawn.
  if(NOT X11_Xdamage_FOUND OR NOT X11_Xfixes_FOUND)
    message(FATAL_ERROR "libxdamage-dev and libxfixes-dev are needed (scripts/deps installs them)")
  endif()
endif()
