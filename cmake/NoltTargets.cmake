function(nolt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

if(NOLT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang 14's function sanitizer cannot compile coroutines ("Cannot represent a
  # difference across sections", llvm-project#49689); the rest of UBSan stays on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# Asio's coroutines, Beast and our own code all agree on these.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS SPDLOG_FMT_EXTERNAL
                        SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)

# nolt_library(name dir DEPS ... [EXCLUDE files...]): static library nolt_<name> of every .cpp under dir.
function(nolt_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/nolt_${name}_empty.cpp)
    file(WRITE ${stub} "namespace nolt { void nolt_${name}_empty() {} }\n")
    set(sources ${stub})
  endif()
  add_library(nolt_${name} STATIC ${sources})
  target_include_directories(nolt_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(nolt_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  nolt_warnings(nolt_${name})
endfunction()

# One GoogleTest binary per folder of tests/ (e2e, fuzz and vectors excepted), linked
# against the libraries its sources use.
function(nolt_test_dirs)
  set(libs_common nolt_common)
  set(libs_platform nolt_platform)
  set(libs_core nolt_core)
  set(libs_tls nolt_tls)
  set(libs_split_tunnel nolt_split_tunnel)
  set(libs_client nolt_client)
  set(libs_service nolt_service_core)
  foreach(dir common platform core tls split_tunnel client service)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${dir}/*.cpp)
    if(sources)
      add_executable(test_${dir} ${sources})
      target_include_directories(test_${dir} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(test_${dir} PRIVATE ${libs_${dir}} GTest::gtest_main GTest::gmock)
      target_compile_definitions(test_${dir} PRIVATE
        NOLT_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" NOLT_BINARY_DIR="${CMAKE_BINARY_DIR}")
      nolt_warnings(test_${dir})
      gtest_discover_tests(test_${dir} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "NOLT_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};NOLT_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# End-to-end tests: every executable script tests/e2e/*.sh, run with the built programs' folder.
function(nolt_e2e_tests)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.sh)
  foreach(script IN LISTS scripts)
    get_filename_component(stem ${script} NAME_WE)
    add_test(NAME e2e.${stem} COMMAND bash ${script})
    set_tests_properties(e2e.${stem} PROPERTIES LABELS e2e TIMEOUT 300
      ENVIRONMENT "NOLT_BIN_DIR=${CMAKE_BINARY_DIR};NOLT_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
endfunction()

# libFuzzer targets: tests/fuzz/fuzz_<name>.cpp each defines LLVMFuzzerTestOneInput.
# Parsers of the core link nolt_core alone, so their targets build without the rest of
# the client; a target that needs the client names itself in client_targets.
function(nolt_fuzz_targets)
  set(client_targets fuzz_dashboard_request)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    if(stem IN_LIST client_targets)
      target_link_libraries(${stem} PRIVATE nolt_client)
    else()
      target_link_libraries(${stem} PRIVATE nolt_core)
    endif()
    target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
