# kestrune_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                   [TIMEOUT <seconds>] [DISPLAY] [WINDOW_MANAGER] [LABELS <labels...>])
#
# One GoogleTest executable, one ctest entry with an explicit time-out. The
# time-out only stops a hung test: give it three times what the test took
# with two cores several times oversubscribed (ctest -j 4 to 8 on two busy
# cores), which is also more than the sanitizer build needs. DISPLAY
# runs it under its own virtual display (xvfb-run), WINDOW_MANAGER also starts
# openbox there, for tests of maximize, minimize and keep-above.
#
# kestrune_add_test_run(NAME <name> PROGRAM <test> ARGS <arguments...>
#                       [TIMEOUT <seconds>] [DISPLAY] [WINDOW_MANAGER] [LABELS <labels...>])
#
# A further ctest entry of a program made by kestrune_add_test, run with its
# own arguments (a --gtest_filter): for cases that sleep through real time,
# so that they run beside the rest of the suite instead of one after the
# other. The program's own entry leaves them out itself (GTEST_FILTER in its
# environment). The options mean what they mean above.
find_package(GTest REQUIRED)

# Two precompiled headers for the test programs (see KestrunePch.cmake), each
# built once and shared: most tests are a single source, so a header of their
# own would gain nothing. Most tests reach nlohmann/json through the shell's
# headers; those that link WebKit also include GTK and WebKit themselves. The
# headers are built by targets of their own with only the flags all tests
# share; the tests that link GTK get -pthread from it, so every test takes it.
if(KESTRUNE_PCH)
  set(test_pch_source ${CMAKE_BINARY_DIR}/tests/test_pch.cpp)
  file(CONFIGURE OUTPUT ${test_pch_source} CONTENT "// Builds a precompiled header of the tests.\n")
  set(test_pch_headers <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> ${KESTRUNE_PCH_STD_HEADERS})
  add_library(kestrune_test_pch OBJECT ${test_pch_source})
  target_link_libraries(kestrune_test_pch PRIVATE GTest::gtest GTest::gmock
    nlohmann_json::nlohmann_json kestrune_options)
  kestrune_precompile_headers(kestrune_test_pch ${test_pch_headers})
  add_library(kestrune_window_test_pch OBJECT ${test_pch_source})
  target_link_libraries(kestrune_window_test_pch PRIVATE GTest::gtest GTest::gmock
    nlohmann_json::nlohmann_json kestrune_options PkgConfig::GTK PkgConfig::WEBKIT)
  kestrune_precompile_headers(kestrune_window_test_pch <gtk/gtk.h> <webkit2/webkit2.h>
    ${test_pch_headers})
  foreach(pch_target kestrune_test_pch kestrune_window_test_pch)
    target_compile_options(${pch_target} PRIVATE -pthread)
  endforeach()
endif()

# The environment of every test, whatever the developer's session holds. No
# session bus: GTK (the drag targets ask the document portal) and WebKit
# would otherwise use the desktop's, or, where none is named, try to start
# one for each process (seconds each under a bare X display); a test that
# wants a bus starts a private one and names it itself.
set(KESTRUNE_TEST_ENVIRONMENT
  "NO_AT_BRIDGE=1;GSETTINGS_BACKEND=memory;LC_ALL=C.UTF-8;DBUS_SESSION_BUS_ADDRESS=disabled:")

function(kestrune_add_test)
  cmake_parse_arguments(T "DISPLAY;WINDOW_MANAGER" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    kestrune_options)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    KESTRUNE_APP_DIR="${KESTRUNE_APP_DIR}"
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRUNE_WEB_EXE="${KESTRUNE_APP_DIR}/kestrune-web"
    KESTRUNE_DESKTOP_EXE="${KESTRUNE_APP_DIR}/kestrune-desktop")
  target_compile_options(${T_NAME} PRIVATE -pthread)
  if("PkgConfig::WEBKIT" IN_LIST T_LIBS)
    kestrune_reuse_precompiled_headers(${T_NAME} kestrune_window_test_pch)
  else()
    kestrune_reuse_precompiled_headers(${T_NAME} kestrune_test_pch)
  endif()
  kestrune_register_test(${T_NAME} ${T_NAME} "${T_TIMEOUT}" "${T_DISPLAY}" "${T_WINDOW_MANAGER}"
    "${T_LABELS}")
endfunction()

function(kestrune_add_test_run)
  cmake_parse_arguments(T "DISPLAY;WINDOW_MANAGER" "NAME;PROGRAM;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  kestrune_register_test(${T_NAME} ${T_PROGRAM} "${T_TIMEOUT}" "${T_DISPLAY}"
    "${T_WINDOW_MANAGER}" "${T_LABELS}" ${T_ARGS})
endfunction()

# The ctest entry <name> running the test program <program> with the
# arguments after the labels; shared by the two functions above.
function(kestrune_register_test name program timeout display window_manager labels)
  set(command $<TARGET_FILE:${program}> ${ARGN})
  if(display OR window_manager)
    set(wm_flag "")
    if(window_manager)
      set(wm_flag "--window-manager")
    endif()
    set(command ${PROJECT_SOURCE_DIR}/tests/with-display.sh ${wm_flag} -- ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "${KESTRUNE_TEST_ENVIRONMENT}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()
