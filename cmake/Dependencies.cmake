# Every dependency comes from Debian's packages (scripts/setup installs them).

# The Windows target has its own (cmake/toolchain-mingw64.cmake).
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

# BoringSSL ships for Android's build system; find it by path and never let the
# system OpenSSL in: a binary that links both crashes.
find_path(NOLT_BORINGSSL_INCLUDE openssl/is_boringssl.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
find_library(NOLT_BORINGSSL_CRYPTO NAMES crypto PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
find_library(NOLT_BORINGSSL_SSL NAMES ssl PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
get_filename_component(NOLT_BORINGSSL_LIBDIR ${NOLT_BORINGSSL_CRYPTO} DIRECTORY)

add_library(nolt_boringssl_crypto SHARED IMPORTED GLOBAL)
set_target_properties(nolt_boringssl_crypto PROPERTIES
  IMPORTED_LOCATION ${NOLT_BORINGSSL_CRYPTO}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${NOLT_BORINGSSL_INCLUDE}
  INTERFACE_INCLUDE_DIRECTORIES ${NOLT_BORINGSSL_INCLUDE})
add_library(nolt_boringssl_ssl SHARED IMPORTED GLOBAL)
set_target_properties(nolt_boringssl_ssl PROPERTIES
  IMPORTED_LOCATION ${NOLT_BORINGSSL_SSL}
  INTERFACE_LINK_LIBRARIES nolt_boringssl_crypto)
add_library(nolt_boringssl INTERFACE)
target_link_libraries(nolt_boringssl INTERFACE nolt_boringssl_ssl nolt_boringssl_crypto)
add_library(nolt::boringssl ALIAS nolt_boringssl)
set(CMAKE_INSTALL_RPATH ${NOLT_BORINGSSL_LIBDIR})

find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS headers)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
# The fuzz build compiles toml++ into the one file that includes it, so the fuzzer sees
# coverage from inside the TOML parser and ASan checks its reads; Debian's shared library
# is neither. The definitions travel with the target, so every file agrees on them.
# Like Debian's library, this copy is built without toml++'s own assertions: 3.3 parses a
# table header such as "[~a]" by calling its key reader with a first character that the
# reader asserts it never gets (it then reports the parse error as it should).
if(NOLT_FUZZ)
  find_path(NOLT_TOMLPP_INCLUDE toml++/toml.h REQUIRED)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${NOLT_TOMLPP_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1;TOML_ASSERT=static_cast<void>")
else()
  find_package(tomlplusplus REQUIRED)
endif()
find_package(CLI11 REQUIRED)
if(NOLT_MIMALLOC AND NOT NOLT_SANITIZE)
  find_package(mimalloc REQUIRED)
endif()
if(NOLT_TESTS)
  find_package(GTest REQUIRED)
endif()
if(NOLT_BENCH)
  find_package(benchmark REQUIRED)
endif()
