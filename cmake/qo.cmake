# qo_platform_sources(<var>): drops from the list in <var> the files of other
# platforms: <name>_linux.cpp builds on Linux only, <name>_posix.cpp on Unix
# systems only, <name>_windows.cpp on Windows only.
macro(qo_platform_sources var)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER ${var} EXCLUDE REGEX "_linux(_test)?\\.(c|cpp)$")
  endif()
  if(NOT UNIX)
    list(FILTER ${var} EXCLUDE REGEX "_posix(_test)?\\.(c|cpp)$")
  endif()
  if(NOT WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.(c|cpp)$")
  endif()
endmacro()

# qo_package(<name> [DEPS <pkg>...] [LIBS <lib>...])
# One static library per package: every .cpp in src/<name>/ of this platform (see
# qo_platform_sources), namespace qo::<name>, public header src/<name>/<name>.h
# included as "<name>/<name>.h".
function(qo_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  qo_platform_sources(srcs)
  set(scope PUBLIC)
  if(srcs)
    add_library(qo_${name} STATIC ${srcs})
  else()  # a package that is only a header so far
    add_library(qo_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(qo_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(qo_${name} ${scope} qo_${dep})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(qo_${name} ${scope} ${ARG_LIBS})
  endif()
endfunction()

# qo_tests(<name> [DEPS <pkg>...] [LIBS <lib>...]
#          [DISCOVERY_MODE POST_BUILD|PRE_TEST] [XVFB] [XVFB_TESTS <concern>...])
# One test binary per file: tests/<name>/<concern>_test.cpp becomes <name>_<concern>_test,
# so that a half-written test of one concern never blocks building another. Every
# binary links the shared test support (tests/testing, qo_testing) and the files
# <name>/*_fixture.cpp of its folder, compiled once for the folder (the object library
# <name>_fixtures). DISCOVERY_MODE is handed to gtest_discover_tests (POST_BUILD unless
# told). XVFB runs every binary of the folder, XVFB_TESTS the named concerns only, under
# "xvfb-run -a" (for tests that open windows); their tests are listed when ctest runs
# (PRE_TEST), so that building needs no display.
function(qo_tests name)
  cmake_parse_arguments(ARG "XVFB" "DISCOVERY_MODE" "DEPS;LIBS;XVFB_TESTS" ${ARGN})
  if(NOT ARG_DISCOVERY_MODE)
    set(ARG_DISCOVERY_MODE POST_BUILD)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  qo_platform_sources(srcs)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  set(fixtures)
  if(helpers)
    set(fixtures ${name}_fixtures)
    add_library(${fixtures} OBJECT ${helpers})
    target_link_libraries(${fixtures} PUBLIC qo_${name} qo_testing GTest::gtest GTest::gmock)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${fixtures} PUBLIC qo_${dep})
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${fixtures} PUBLIC ${ARG_LIBS})
    endif()
    target_include_directories(${fixtures} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${fixtures} PRIVATE QO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" concern ${stem})
    set(target ${name}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${fixtures} qo_${name} qo_testing GTest::gtest
                                            GTest::gmock GTest::gtest_main)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} PRIVATE qo_${dep})
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # Fixture files are found from here, not from __FILE__ (a compiler cache may
    # make that relative).
    target_compile_definitions(${target} PRIVATE QO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    set(mode ${ARG_DISCOVERY_MODE})
    set(props)
    if(ARG_XVFB OR concern IN_LIST ARG_XVFB_TESTS)
      # gtest_discover_tests runs the binary through the target's emulator,
      # both to list its tests and to run them.
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "xvfb-run;-a")
      set(mode PRE_TEST)
      # Two "xvfb-run -a" started at once may pick the same display number
      # and one fails: such tests run one at a time.
      set(props PROPERTIES RESOURCE_LOCK xvfb)
    endif()
    gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode} ${props})
  endforeach()
endfunction()
