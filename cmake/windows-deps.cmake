# Third-party code for the Windows cross build (included by deps.cmake when
# WIN32), under the target names the native build uses. Boost and fmt are used
# header-only from the host's Debian packages, seen through a directory that
# holds just those two trees (never the host's /usr/include as a whole), and
# GoogleTest is built from the sources that Debian's googletest package
# installs. zlib is Debian's MinGW package; the libraries Debian has no MinGW
# package of are static builds by scripts/windows-libs, whose install folders
# scripts/build-windows passes in PELORA_MINGW_PREFIXES.
find_package(Threads REQUIRED)

set(PELORA_MINGW_PREFIXES "" CACHE STRING
  "install folders of scripts/windows-libs (MinGW builds of TurboJPEG, spng, OpenSSL, RE2, libvpx, libyuv)")

# pelora_mingw_library(<target> HEADER <h> LIB <file> [DEFINES ...] [LINK ...]):
# an imported static library from the first prefix that has both files.
# Nothing is cached, so a new prefix list (a newer package version) is
# picked up at the next configure.
function(pelora_mingw_library target)
  cmake_parse_arguments(L "" "HEADER;LIB" "DEFINES;LINK" ${ARGN})
  foreach(prefix IN LISTS PELORA_MINGW_PREFIXES)
    if(EXISTS ${prefix}/include/${L_HEADER} AND EXISTS ${prefix}/lib/${L_LIB})
      add_library(${target} STATIC IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION ${prefix}/lib/${L_LIB}
        INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
        INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
        INTERFACE_LINK_LIBRARIES "${L_LINK}")
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${L_HEADER} and ${L_LIB} are in none of PELORA_MINGW_PREFIXES "
    "(\"${PELORA_MINGW_PREFIXES}\"): configure through scripts/build-windows, which builds them")
endfunction()

# Static zlib: the import library beside it would need zlib1.dll at run time.
find_path(PELORA_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
find_library(PELORA_MINGW_ZLIB NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION ${PELORA_MINGW_ZLIB}
  INTERFACE_INCLUDE_DIRECTORIES ${PELORA_MINGW_ZLIB_INCLUDE})

pelora_mingw_library(PkgConfig::TURBOJPEG HEADER turbojpeg.h LIB libturbojpeg.a)
# SPNG_STATIC: without it spng.h declares its functions as DLL imports.
pelora_mingw_library(PkgConfig::SPNG HEADER spng.h LIB libspng_static.a
  DEFINES SPNG_STATIC LINK ZLIB::ZLIB)
pelora_mingw_library(PkgConfig::RE2 HEADER re2/re2.h LIB libre2.a LINK Threads::Threads)
# libcrypto's system libraries: sockets, the certificate store, CryptoAPI
# (a MinGW build seeds its generator with CryptGenRandom) and the event log,
# and the window station check and message box of its fatal-error path.
pelora_mingw_library(OpenSSL::Crypto HEADER openssl/crypto.h LIB libcrypto.a
  LINK ws2_32 gdi32 crypt32 advapi32 user32)
pelora_mingw_library(OpenSSL::SSL HEADER openssl/ssl.h LIB libssl.a LINK OpenSSL::Crypto)
# The viewer's video: VP8, and libyuv's colour conversion and scaling.
pelora_mingw_library(PkgConfig::VPX HEADER vpx/vpx_encoder.h LIB libvpx.a)
pelora_mingw_library(pelora_yuv HEADER libyuv.h LIB libyuv.a)

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(tree boost fmt)
  if(NOT EXISTS ${host_headers}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${host_headers}/${tree} SYMBOLIC)
  endif()
endforeach()

add_library(pelora_host_boost INTERFACE)
target_include_directories(pelora_host_boost SYSTEM INTERFACE ${host_headers})
add_library(Boost::headers ALIAS pelora_host_boost)

add_library(pelora_host_fmt INTERFACE)
target_include_directories(pelora_host_fmt SYSTEM INTERFACE ${host_headers})
target_compile_definitions(pelora_host_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS pelora_host_fmt)

if(PELORA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
