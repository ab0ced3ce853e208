# Shared build rules: one library per src/ folder, one test binary per
# tests/unit/ folder, fuzz targets that double as corpus regression tests.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic)
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()
# GCC 12 misreads the allocation of Asio coroutine frames and values moved
# through coroutine suspensions (false positives).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KORVANE_WARNINGS
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wno-free-nonheap-object -Wno-maybe-uninitialized)
endif()

if(KORVANE_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KORVANE_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Asio is compiled once (src/runtime/asio_impl.cpp) instead of in every unit.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

# korvane_library(<folder> [DEPS targets...])
# Target korvane_<folder with - as _>, sources: every .cpp in src/<folder>.
function(korvane_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "-" "_" name "korvane_${folder}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvane_test(<name> [TSAN] [DEPS targets...] [SOURCES files...])
# One GoogleTest binary from every .cpp of the calling folder (or SOURCES).
# TSAN puts it in the concurrency set that `make tsan` builds and runs (label
# "tsan", target tsan-tests), so that set is named in one place: here.
if(NOT TARGET tsan-tests)
  add_custom_target(tsan-tests)
endif()
function(korvane_test name)
  cmake_parse_arguments(ARG "TSAN" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Discovery splits a list-valued property into separate arguments (and the
  # tests then get no label at all), so the TSAN label is added by a script
  # of our own that runs after the discovered tests are declared.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES LABELS ${name})
  if(ARG_TSAN)
    add_dependencies(tsan-tests ${name})
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_label.cmake")
    file(WRITE "${label_script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${name};tsan\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()

# korvane_fuzzer(<name> SOURCE file CORPUS dir DEPS targets...)
# With libFuzzer: a fuzzer binary. Always: a test that replays the corpus.
function(korvane_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  if(KORVANE_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${ARG_CORPUS})
  endif()
  set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz)
endfunction()

# korvane_bench(<name> SOURCES files... DEPS targets...)
function(korvane_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT benchmark_FOUND OR KORVANE_SANITIZE OR KORVANE_LIBFUZZER)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
endfunction()
