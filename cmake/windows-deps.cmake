# Third-party code for the Windows cross build (included by deps.cmake when
# WIN32). MinGW has no packages of its own for these, and none are needed:
# Boost and fmt are used header-only from the host's Debian packages, seen
# through a directory that holds just those two trees (never the host's
# /usr/include as a whole), and GoogleTest is built from the sources that
# Debian's googletest package installs.
find_package(Threads REQUIRED)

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
