# Precompiled headers. Most of the compile time goes into parsing the same
# third-party and standard headers (nlohmann/json, GoogleTest, GTK and WebKit)
# again in every source file; each group of targets below parses them once.
#
# Only system headers go in: the project's own headers change too often, and a
# precompiled header is rebuilt whenever anything in it changes. The sources
# still include everything they use, so each one builds the same with
# -DKESTRUNE_PCH=OFF.
#
# GCC accepts a precompiled header only when it was built with the same macros
# as the file that uses it (CMake adds -Winvalid-pch, so with -Werror a
# mismatch fails the build instead of silently compiling slowly).
option(KESTRUNE_PCH "Precompile the common system headers" ON)
if(KESTRUNE_CLANG_TIDY)
  # clang-tidy would read GCC's precompiled header as text anyway.
  set(KESTRUNE_PCH OFF)
endif()

# The standard headers that most of the project's sources include.
set(KESTRUNE_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <utility> <variant> <vector>)

# kestrune_precompile_headers(<target> <headers...>): a precompiled header of
# its own for a target with many sources.
function(kestrune_precompile_headers target)
  if(KESTRUNE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# kestrune_reuse_precompiled_headers(<target> <from>): a target with few sources
# uses the header of <from>, built once for the whole group; both must compile
# with the same flags and macros.
function(kestrune_reuse_precompiled_headers target from)
  if(KESTRUNE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
