# kestrune_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                   [TIMEOUT <seconds>] [DISPLAY] [WINDOW_MANAGER] [LABELS <labels...>])
#
# One GoogleTest executable, one ctest entry with an explicit time-out. DISPLAY
# runs it under its own virtual display (xvfb-run), WINDOW_MANAGER also starts
# openbox there, for tests of maximize, minimize and keep-above.
find_package(GTest REQUIRED)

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
  set(command $<TARGET_FILE:${T_NAME}>)
  if(T_DISPLAY OR T_WINDOW_MANAGER)
    set(wm_flag "")
    if(T_WINDOW_MANAGER)
      set(wm_flag "--window-manager")
    endif()
    set(command ${PROJECT_SOURCE_DIR}/tests/with-display.sh ${wm_flag} -- ${command})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "NO_AT_BRIDGE=1;GSETTINGS_BACKEND=memory;LC_ALL=C.UTF-8")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
