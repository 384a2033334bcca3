# Every dependency comes from Debian's packages (scripts/setup installs them).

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
find_package(tomlplusplus REQUIRED)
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
