# Compile options shared by every target of the project.
add_library(kestrune_options INTERFACE)
target_compile_options(kestrune_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(KESTRUNE_DEVELOPER)
  target_compile_options(kestrune_options INTERFACE -Werror)
  # GCC 12's flow-based bounds warnings misfire on inlined std::string code,
  # and whether they fire depends on the length of string constants such as
  # the checkout's path: the same sources built in another directory failed.
  # They stay visible as warnings but cannot fail the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(kestrune_options INTERFACE -Wno-error=array-bounds
      -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=restrict)
  endif()
endif()
if(KESTRUNE_SANITIZE)
  # Without the vptr check: GTK's link flags export every symbol of our
  # programs, so the web engine's own objects (built without type information)
  # run through our instrumented copies of the standard library's templates,
  # and the check reports them as objects of no known type. Its reports come
  # from the system's libraries, and this runtime cannot suppress them.
  target_compile_options(kestrune_options INTERFACE -fsanitize=address,undefined
    -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_definitions(kestrune_options INTERFACE _GLIBCXX_ASSERTIONS)
  target_link_options(kestrune_options INTERFACE -fsanitize=address,undefined)
endif()
# ThreadSanitizer, for the tests of the threaded parts that need no display.
# It cannot be combined with AddressSanitizer, and GTK, GLib and WebKit are not
# built with it, so only the display-free tests are meant to run under it.
option(KESTRUNE_TSAN "Build with ThreadSanitizer" OFF)
if(KESTRUNE_TSAN)
  if(KESTRUNE_SANITIZE)
    message(FATAL_ERROR "KESTRUNE_TSAN and KESTRUNE_SANITIZE cannot be combined")
  endif()
  target_compile_options(kestrune_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kestrune_options INTERFACE -fsanitize=thread)
endif()
if(KESTRUNE_CLANG_TIDY)
  find_program(CLANG_TIDY_EXE NAMES clang-tidy REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${CLANG_TIDY_EXE})
endif()

# Stricter warnings for code that does not sit on GTK's C macros (the shell's
# logic, the service, the tools): conversions and C-style casts.
add_library(kestrune_strict INTERFACE)
target_link_libraries(kestrune_strict INTERFACE kestrune_options)
target_compile_options(kestrune_strict INTERFACE -Wconversion -Wsign-conversion -Wold-style-cast)

include(${CMAKE_CURRENT_LIST_DIR}/KestrunePch.cmake)
