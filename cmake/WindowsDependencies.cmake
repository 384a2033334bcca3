# The Windows target's dependencies (cmake/toolchain-mingw64.cmake): the same targets the
# Linux build gets from Debian's packages, here from what scripts/setup-windows-deps built
# with the cross compiler (BoringSSL, mimalloc, fmt, spdlog, GoogleTest, all static) and
# from Debian's header-only libraries, seen through the links in its include folder.
set(NOLT_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps CACHE PATH
    "What scripts/setup-windows-deps built for the Windows target")
get_filename_component(NOLT_WINDOWS_DEPS ${NOLT_WINDOWS_DEPS} ABSOLUTE)
set(NOLT_WINDOWS_DEPS_INCLUDE ${NOLT_WINDOWS_DEPS}/include)
foreach(file include/openssl/is_boringssl.h include/boost include/gtest lib/libcrypto.a
        lib/libssl.a lib/libmimalloc.a lib/libfmt.a lib/libspdlog.a lib/libgtest.a lib/libgmock.a)
  if(NOT EXISTS ${NOLT_WINDOWS_DEPS}/${file})
    message(FATAL_ERROR "${NOLT_WINDOWS_DEPS}/${file} is missing: run scripts/setup-windows-deps")
  endif()
endforeach()

# Windows 10 and later; no min/max macros to clash with std::min; <windows.h> without the
# rarely used parts (a file that needs one includes its header itself).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Asio picks the type of its own threads (the completion port's timer thread, the
# resolver's, a thread pool's) by whether <pthread.h> came before its configuration, which
# with this compiler depends on each file's includes. Two units that chose differently
# give one program two definitions of the same inline functions, and the linker mixes
# them: a loop's timer thread started with _beginthreadex was "joined" with pthread_join,
# which returns at once and leaves the thread running on the freed loop. One choice for
# every unit, made here; the build checks that every object agrees
# (cmake/OneAsioThread.cmake).
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)

# nolt_windows_library(name archive [system libraries...]): a static library of
# build/windows-deps, with the system libraries it calls.
function(nolt_windows_library name archive)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${NOLT_WINDOWS_DEPS}/lib/${archive}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${NOLT_WINDOWS_DEPS_INCLUDE}
    INTERFACE_INCLUDE_DIRECTORIES ${NOLT_WINDOWS_DEPS_INCLUDE}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# nolt_header_library(name [definitions...]): a header-only library seen through the links.
function(nolt_header_library name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${NOLT_WINDOWS_DEPS_INCLUDE}
    INTERFACE_INCLUDE_DIRECTORIES ${NOLT_WINDOWS_DEPS_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

find_package(Threads REQUIRED)

# BoringSSL: its random numbers come from advapi32, its BIOs use Winsock.
nolt_windows_library(nolt_boringssl_crypto libcrypto.a ws2_32 advapi32)
nolt_windows_library(nolt_boringssl_ssl libssl.a nolt_boringssl_crypto)
add_library(nolt_boringssl INTERFACE)
target_link_libraries(nolt_boringssl INTERFACE nolt_boringssl_ssl nolt_boringssl_crypto)
add_library(nolt::boringssl ALIAS nolt_boringssl)

# Asio runs on Winsock and its extensions (AcceptEx, ConnectEx).
nolt_header_library(Boost::headers)
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
nolt_windows_library(fmt::fmt libfmt.a)
nolt_windows_library(spdlog::spdlog libspdlog.a fmt::fmt Threads::Threads)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_COMPILED_LIB)
nolt_header_library(nlohmann_json::nlohmann_json)
# Like Debian's shared library on Linux, without toml++'s own assertions (see
# Dependencies.cmake: 3.3 asserts on input it then rejects correctly).
nolt_header_library(tomlplusplus::tomlplusplus TOML_HEADER_ONLY=1 TOML_ASSERT=static_cast<void>)
nolt_header_library(CLI11::CLI11)

# mimalloc cannot replace malloc in a statically linked Windows program (that takes its
# redirection DLL); it takes C++'s new and delete, defined in one unit of each program
# that links it.
if(NOLT_MIMALLOC AND NOT NOLT_SANITIZE)
  nolt_windows_library(nolt_mimalloc_static libmimalloc.a psapi shell32 user32 advapi32 bcrypt)
  set(NOLT_MIMALLOC_NEW_DELETE ${CMAKE_BINARY_DIR}/generated/mimalloc_new_delete.cpp)
  file(CONFIGURE OUTPUT ${NOLT_MIMALLOC_NEW_DELETE} CONTENT "#include <mimalloc-new-delete.h>\n")
  add_library(mimalloc INTERFACE)
  target_sources(mimalloc INTERFACE ${NOLT_MIMALLOC_NEW_DELETE})
  target_link_libraries(mimalloc INTERFACE nolt_mimalloc_static)
endif()

if(NOLT_TESTS)
  nolt_windows_library(GTest::gtest libgtest.a Threads::Threads)
  nolt_windows_library(GTest::gtest_main libgtest_main.a GTest::gtest)
  nolt_windows_library(GTest::gmock libgmock.a GTest::gtest)
  nolt_windows_library(GTest::gmock_main libgmock_main.a GTest::gmock)
endif()
if(NOLT_BENCH)
  message(FATAL_ERROR "The benchmarks are not built for Windows (NOLT_BENCH=OFF)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/WindowsPending.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxOnlyTests.cmake)
