# Shared compile settings and the helpers every layer uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(pugixml REQUIRED)

add_library(vesk_options INTERFACE)
# The project version reaches the code through one generated header: #include "version.hpp".
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.hpp.in" "${PROJECT_BINARY_DIR}/generated/version.hpp"
               @ONLY)
target_include_directories(vesk_options INTERFACE "${PROJECT_BINARY_DIR}/generated")
target_compile_options(vesk_options INTERFACE -Wall -Wextra -Wpedantic)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
if(VESK_SANITIZE)
  target_compile_options(vesk_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(vesk_options INTERFACE -fsanitize=address,undefined)
endif()
if(VESK_FUZZ)
  target_compile_options(vesk_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(vesk_options INTERFACE -fsanitize=address,undefined)
endif()

# vesk_layer(<target> <folder> [DEPS ...]): a static library of every .cpp under <folder>,
# exporting the repository root as its include directory.
function(vesk_layer target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp"
       "${PROJECT_SOURCE_DIR}/${folder}/*.S")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC vesk_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE vesk_options ${ARG_DEPS})
  endif()
endfunction()

# vesk_test(<target> <folder> LABEL <label> [DEPS ...]): one GoogleTest program of every .cpp
# directly in <folder>; each test case becomes a ctest test carrying the label.
function(vesk_test target folder)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vesk_test_support GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  gtest_discover_tests(${target} PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60
                       DISCOVERY_MODE PRE_TEST)
endfunction()
