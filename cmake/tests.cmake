# Test targets. Unit tests run over the fake backend in every build; backend tests over the
# build's own backend (POSIX natively, Win32 under Wine).
# GoogleTest: natively the system's build of it (Debian's libgtest-dev; with MSVC vcpkg's), which
# every native preset can link, sanitized or not; cross-compiled, built from Debian's sources
# with our toolchain.
if(CMAKE_CROSSCOMPILING)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # SYSTEM: its headers are not ours to keep free of warnings, nor are its sources.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
else()
  find_package(GTest REQUIRED CONFIG)
endif()
include(GoogleTest)

# Under Wine every test program starts through scripts/wine-run in this build's own prefix, made
# when missing: ctest run by hand, its test discovery (ctest -N included) and scripts/test alike,
# so none falls back to ~/.wine. It replaces the toolchain's bare `wine` for every target below.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_HOST_WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
endif()

# Test code (the tests, the in-memory backend, the test server and child, GoogleTest when built
# here) is compiled to build quickly, not to run fast: it only drives the product, whose code
# keeps the configuration's own flags. Where the configuration optimises, g++ takes -Og and
# clang -O0 (each its quickest here: about a third to two thirds less compile time than -O2 or
# -Os), and debug information shrinks to line tables (-g1), enough for a stack trace.
# Flow warnings still run: g++ analyses at -Og, and clang's warnings do not depend on -O.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(configuration_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ")
set(velmora_test_code_options)
if(NOT MSVC)
  if(configuration_flags MATCHES " -O[1-3s] ")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND velmora_test_code_options -Og)
    else()
      list(APPEND velmora_test_code_options -O0)
    endif()
  endif()
  if(configuration_flags MATCHES " -g ")
    list(APPEND velmora_test_code_options -g1)
  endif()
endif()
# With VELMORA_TEST_UNITY each test target also compiles as one file (CMake's unity build): the
# headers its files share, GoogleTest's above all, are then compiled once per target instead of
# once per file. A file that forgot an include can compile there, so the presets that turn it on
# leave another compiler to build each test file on its own (scripts/test runs both).
option(VELMORA_TEST_UNITY "Compile each test target as one file" OFF)
# Test targets compiled as one file even where VELMORA_TEST_UNITY is off: windows-clang names the
# pure and unit tests and the in-memory backend, whose files asan compiles each on its own already.
set(VELMORA_TEST_UNITY_TARGETS "" CACHE STRING "Test targets compiled as one file whatever VELMORA_TEST_UNITY says")
function(velmora_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${velmora_test_code_options}>")
    set(unity ${VELMORA_TEST_UNITY})
    if(target IN_LIST VELMORA_TEST_UNITY_TARGETS)
      set(unity ON)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${unity})
  endforeach()
endfunction()
if(CMAKE_CROSSCOMPILING)
  velmora_test_code(gtest gtest_main)
endif()

velmora_logic(fake)
velmora_test_code(velmora_backend_fake)

# The test server that stands in for velmora.
file(GLOB server_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/server/*.cpp)
add_executable(velmora-test-server ${server_sources})
velmora_test_code(velmora-test-server)
target_compile_features(velmora-test-server PRIVATE cxx_std_20)

function(velmora_test name logic dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  velmora_test_code(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${logic} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELMORA_TEST_SERVER="$<TARGET_FILE:velmora-test-server>"
    VELMORA_SVC="$<TARGET_FILE:velmora-svc>")
  if(NOT logic STREQUAL "velmora_pure")
    add_dependencies(${name} velmora-test-server velmora-svc)
  endif()
  # No TIMEOUT of ctest's per test: a hang ends at the test's own bound, which names what it
  # waited for, and `ctest --timeout` stays the caller's (the test presets set a last resort).
  # Rows are named by their labels (a name generator), which GoogleTest also prints as the row's
  # value: NO_PRETTY_VALUES leaves that copy out of the name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES)
endfunction()

velmora_test(pure_tests velmora_pure pure)
# Every test's line in `ctest -N` stays within 120 columns, so that a name reads whole in a
# terminal and in CI's log (natively: the list of a Windows build would run every test program
# under Wine).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME house.test_names COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DLIMIT=120
           -P ${CMAKE_SOURCE_DIR}/cmake/test_names.cmake)
endif()
velmora_test(unit_tests velmora_logic_fake unit)
if(WIN32)
  velmora_test(win32_tests velmora_logic_win32 win32)
  # The resource tests read velmora-svc.exe's version back (version.dll) against the project version.
  target_link_libraries(win32_tests PRIVATE version)
  target_compile_definitions(win32_tests PRIVATE VELMORA_PROJECT_VERSION="${PROJECT_VERSION}")
  # The child that the Win32 tests launch: its own program, so it can never run the suite.
  add_executable(velmora-w32-child ${CMAKE_SOURCE_DIR}/tests/win32/child/child_main.cpp)
  velmora_test_code(velmora-w32-child)
  target_include_directories(velmora-w32-child PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velmora-w32-child PRIVATE velmora_logic_win32 GTest::gtest shell32)
  add_dependencies(win32_tests velmora-w32-child)
  # The local zone as Wine reads it from TZ: one run per zone, which must not be skipped.
  # Windows takes the zone from its own settings, never from TZ: there the runs are skipped.
  foreach(zone UTC Asia/Kolkata America/New_York Europe/Berlin Australia/Sydney America/St_Johns)
    string(REPLACE "/" "_" zone_name ${zone})
    if(CMAKE_HOST_WIN32)
      add_test(NAME win32.zone.${zone_name} COMMAND ${CMAKE_COMMAND} -E echo
               "skipped on Windows: the zone of a process follows TZ only under Wine")
      set_tests_properties(win32.zone.${zone_name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped on Windows")
      continue()
    endif()
    add_test(NAME win32.zone.${zone_name} COMMAND win32_tests --gtest_filter=Clock.LocalOffsetFollowsTheZoneOfTheRun)
    set_tests_properties(win32.zone.${zone_name} PROPERTIES ENVIRONMENT TZ=${zone}
                         FAIL_REGULAR_EXPRESSION "SKIPPED|No tests ran")
  endforeach()
  # End-to-end scenarios through the SCM: Wine's, or Windows' own under Git Bash (System32's
  # bash is WSL's, which cannot run them).
  if(CMAKE_HOST_WIN32)
    find_program(e2e_bash bash PATHS "$ENV{ProgramFiles}/Git/bin" NO_DEFAULT_PATH REQUIRED)
  else()
    set(e2e_bash bash)
  endif()
  file(GLOB e2e_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.sh)
  foreach(script ${e2e_scripts})
    get_filename_component(stem ${script} NAME_WE)
    add_test(NAME e2e.${stem} COMMAND ${e2e_bash} ${script} $<TARGET_FILE:velmora-svc> $<TARGET_FILE:velmora-test-server>)
    set_tests_properties(e2e.${stem} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  endforeach()
else()
  velmora_test(posix_tests velmora_logic_posix posix)
endif()
