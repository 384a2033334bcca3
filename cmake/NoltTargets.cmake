# Warnings are errors only where the compiler is known (the dev preset, and so CI): a
# user's newer compiler may warn about code that is fine, and must not fail the build.
function(nolt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC pairs the operator new and delete of Asio's coroutine frames wrongly once it
  # inlines them (-O2 and up) and warns on every coroutine; the pair is Asio's own.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # In a unity build every source but the first is an included file to GCC, which then
    # warns of each coroutine frame that holds a type from an anonymous namespace.
    if(NOLT_UNITY)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    # Optimised, GCC inlines libstdc++'s string copies into plain concatenations
    # (`"a" + std::to_string(n)`) and warns of overlapping, out-of-bounds or overflowing
    # copies that cannot happen, in new tests time and again; and of reads from an empty
    # range's copy, and of members read "uninitialised" in the defaulted moves of variants,
    # optionals and strings held in coroutine frames, where every member has an
    # initialiser. Debug builds, where these warnings stay on, do not inline and are not
    # misled.
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>
                                             $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
                                             $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>
                                             $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overread>
                                             $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
  if(NOLT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(NOLT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized test binary holds millions of pointers; as a position-independent
  # executable the loader relocates every one of them at each start, which took seconds per
  # process, and CTest starts one per test. Nothing here needs address randomisation.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # clang 14's function sanitizer cannot compile coroutines ("Cannot represent a
  # difference across sections", llvm-project#49689); the rest of UBSan stays on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# The Windows programs leave out their symbol table and the debug sections that
# mingw-w64's own static runtime brings: more than half of nolt.exe's size. Windows'
# debuggers read neither (they want PDB files), and the tests run with Wine's turned off.
# A Debug build keeps both.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  add_link_options($<$<AND:$<NOT:$<CONFIG:Debug>>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-s>)
endif()

# Coverage for the fuzzer in every library, not only in the harness files.
if(NOLT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # toml++ 3.3, compiled in here, reaches its own "unreachable" mark while classifying
  # some non-ASCII white space; that is the library's fault, not the configuration
  # reader's, and would stop every run of the configuration target at once.
  add_compile_options(-fno-sanitize=unreachable)
endif()

# Asio's coroutines, Beast and our own code all agree on these.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS SPDLOG_FMT_EXTERNAL
                        SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)

# Precompiled headers: the library headers nearly every file includes (Asio through
# common/async, spdlog and fmt through common/log, nlohmann's JSON), parsed once per build
# instead of once per file. Libraries and programs reuse nolt_common's; the test binaries
# reuse the first one's, which adds GoogleTest. Each file still includes what it uses,
# so a build without them (NOLT_PCH=OFF) stays correct.
set(NOLT_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
  <span> <string> <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>)

# nolt_precompiled(target [TEST]): gives the target the shared precompiled headers.
function(nolt_precompiled target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT NOLT_PCH)
    return()
  endif()
  if(ARG_TEST)
    set(owner_property NOLT_PCH_TEST_OWNER)
    set(headers ${NOLT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  else()
    set(owner_property NOLT_PCH_OWNER)
    set(headers ${NOLT_PCH_HEADERS})
  endif()
  get_property(owner GLOBAL PROPERTY ${owner_property})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY ${owner_property} ${target})
  endif()
endfunction()

# The platform layer has one half per target: platform/linux/ (models of the Windows
# semantics on Linux) and platform/windows/ (the real API). Drops the other target's half
# from a list of sources, in src/ and tests/ alike; the test support has its two halves
# (support/linux/, support/windows/) the same way.
macro(nolt_other_half var)
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    list(FILTER ${var} EXCLUDE REGEX "/(platform|support)/linux/")
  else()
    list(FILTER ${var} EXCLUDE REGEX "/(platform|support)/windows/")
  endif()
endmacro()

# nolt_library(name dir DEPS ... [EXCLUDE files...]): static library nolt_<name> of every .cpp under dir.
function(nolt_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  nolt_other_half(sources)
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/nolt_${name}_empty.cpp)
    file(WRITE ${stub} "namespace nolt { void nolt_${name}_empty() {} }\n")
    set(sources ${stub})
  endif()
  add_library(nolt_${name} STATIC ${sources})
  target_include_directories(nolt_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(nolt_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  nolt_warnings(nolt_${name})
  nolt_precompiled(nolt_${name})
endfunction()

# One GoogleTest binary per folder of tests/ (e2e, fuzz, vectors and the support library
# excepted), linked against the libraries its sources use and the test support.
function(nolt_test_dirs)
  set(libs_common nolt_common)
  set(libs_platform nolt_platform)
  set(libs_core nolt_core)
  set(libs_tls nolt_tls)
  set(libs_split_tunnel nolt_split_tunnel)
  set(libs_client nolt_client)
  set(libs_service nolt_service_core)
  set(dirs common platform core tls split_tunnel client service)
  if(DEFINED NOLT_WINDOWS_TEST_DIRS)  # cmake/WindowsPending.cmake
    set(dirs ${NOLT_WINDOWS_TEST_DIRS})
  endif()
  foreach(dir IN LISTS dirs)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${dir}/*.cpp)
    # NOLT_LINUX_ONLY_TESTS: cmake/LinuxOnlyTests.cmake, in the Windows build.
    foreach(ex IN LISTS NOLT_LINUX_ONLY_TESTS)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    endforeach()
    nolt_other_half(sources)
    if(sources)
      add_executable(test_${dir} ${sources})
      target_include_directories(test_${dir} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(test_${dir} PRIVATE ${libs_${dir}} nolt_test_support GTest::gtest_main GTest::gmock)
      target_compile_definitions(test_${dir} PRIVATE
        NOLT_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" NOLT_BINARY_DIR="${CMAKE_BINARY_DIR}")
      nolt_warnings(test_${dir})
      nolt_precompiled(test_${dir} TEST)
      # Tests that fail on Windows for a fault not yet mended (cmake/WindowsPending.cmake).
      set(left_out ${NOLT_WINDOWS_PENDING_TESTS})
      # The service's tests serve its pipe under its one fixed name, which a Wine prefix
      # shares between processes: they take turns there.
      set(properties)
      if(WIN32 AND dir STREQUAL "service")
        set(properties PROPERTIES RESOURCE_LOCK nolt-control-pipe)
      endif()
      # Wine's service manager hands a starting service's control pipe to whichever process
      # of the prefix calls the dispatcher first, so a dispatcher called from a console can
      # take the start meant for a service another test is starting: the tests that start
      # a service or call the dispatcher take turns, and only they.
      if(WIN32 AND dir STREQUAL "platform")
        set(scm_tests ServiceControlWindows.*)
        list(JOIN left_out ":" pending)
        gtest_discover_tests(test_${dir} DISCOVERY_TIMEOUT 60 TEST_FILTER "${scm_tests}-${pending}"
          PROPERTIES RESOURCE_LOCK nolt-service-manager)
        list(APPEND left_out ${scm_tests})
      endif()
      set(filter)
      if(left_out)
        list(JOIN left_out ":" pending)
        set(filter TEST_FILTER "-${pending}")
      endif()
      gtest_discover_tests(test_${dir} DISCOVERY_TIMEOUT 60 ${filter} ${properties})
    endif()
  endforeach()
endfunction()

# End-to-end tests: every script tests/e2e/*.sh, run with the built programs' folder.
# A tests/e2e/<name>.cpp is a helper program a script starts (e2e_<name>), not a test.
function(nolt_e2e_tests)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.cpp)
  foreach(helper IN LISTS helpers)
    get_filename_component(stem ${helper} NAME_WE)
    add_executable(e2e_${stem} ${helper})
    target_link_libraries(e2e_${stem} PRIVATE nolt_client)
    nolt_warnings(e2e_${stem})
    nolt_precompiled(e2e_${stem})
  endforeach()
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.sh)
  foreach(script IN LISTS scripts)
    get_filename_component(stem ${script} NAME_WE)
    add_test(NAME e2e.${stem} COMMAND bash ${script})
    set_tests_properties(e2e.${stem} PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77
      ENVIRONMENT "NOLT_BIN_DIR=${CMAKE_BINARY_DIR};NOLT_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
  # Alone: under the sanitizers, files at their caps take the client seconds to parse, which
  # a busy machine stretches past the test server's wait for the handshake; and the stranger
  # script times a refusal.
  set_tests_properties(e2e.written_files e2e.full_tunnel_stranger_state PROPERTIES RUN_SERIAL TRUE)
endfunction()

# The libraries a file reaches through its own includes: "client/<room>/" is the room's
# library nolt_client_<room>, "<folder>/" the library of that folder of src/.
function(nolt_included_libraries out)
  set(libs)
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#include \"client/([a-z_]+)/")
        list(APPEND libs nolt_client_${CMAKE_MATCH_1})
      elseif(line MATCHES "^#include \"([a-z_]+)/")
        set(folder ${CMAKE_MATCH_1})
        if(folder STREQUAL "service")
          list(APPEND libs nolt_service_core)
        elseif(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder})
          list(APPEND libs nolt_${folder})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# libFuzzer targets: tests/fuzz/fuzz_<name>.cpp each defines LLVMFuzzerTestOneInput and
# links only the libraries it includes; the client's rooms are libraries of their own
# here, so a target that parses the configuration does not build the transport.
# Everything is built with -fsanitize=fuzzer-no-link (in the fuzz preset's flags), so
# coverage reaches into the libraries and not only the harness.
function(nolt_fuzz_targets)
  file(GLOB room_dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/src/client/*)
  foreach(dir IN LISTS room_dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(room ${dir} NAME)
    file(GLOB_RECURSE room_files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
    nolt_included_libraries(room_deps ${room_files})
    list(REMOVE_ITEM room_deps nolt_client_${room})
    nolt_library(client_${room} src/client/${room} DEPS ${room_deps} CLI11::CLI11
                 EXCLUDE src/client/main/main.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # The harness's own helpers (tests/fuzz/*.hpp) count as its sources.
    set(scanned ${src})
    file(STRINGS ${src} helper_lines REGEX "^#include \"fuzz/[a-z_]+\\.hpp\"")
    foreach(line IN LISTS helper_lines)
      if(line MATCHES "^#include \"(fuzz/[a-z_]+\\.hpp)\"")
        list(APPEND scanned ${CMAKE_CURRENT_SOURCE_DIR}/tests/${CMAKE_MATCH_1})
      endif()
    endforeach()
    nolt_included_libraries(libs ${scanned})
    target_link_libraries(${stem} PRIVATE ${libs})
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
