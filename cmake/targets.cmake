# The two kinds of target of this tree, with explicit source lists: files that build everywhere
# (PORTABLE), and Windows-only and POSIX-only files in their own blocks.
#
#   qv_library(NAME [PORTABLE src...] [WINDOWS src...] [POSIX src...] [LIBS lib...]
#              [PRIVATE_LIBS lib...])
#     A static library. One with no sources for the target being built is not made (a
#     Windows-only library natively).
#   qv_test(NAME [DESKTOP] [SOURCES src...] [WINDOWS src...] [POSIX src...] [LIBS lib...])
#     A GoogleTest program. Natively every test case is its own ctest test; under Wine each
#     program is one ctest test (starting a Windows process per case would cost more than the
#     tests), run through cmake/wine-run.sh. DESKTOP: the tests use what a display has once
#     (windows in the foreground, the pointer, the keyboard focus, the clipboard), so no two such
#     tests run at the same time.
include(GoogleTest)

function(_qv_sources out)
  cmake_parse_arguments(S "" "" "PORTABLE;WINDOWS;POSIX" ${ARGN})
  set(srcs ${S_PORTABLE})
  if(WIN32)
    list(APPEND srcs ${S_WINDOWS})
  else()
    list(APPEND srcs ${S_POSIX})
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(qv_library name)
  cmake_parse_arguments(L "" "" "PORTABLE;WINDOWS;POSIX;LIBS;PRIVATE_LIBS" ${ARGN})
  _qv_sources(srcs PORTABLE ${L_PORTABLE} WINDOWS ${L_WINDOWS} POSIX ${L_POSIX})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

function(qv_test name)
  cmake_parse_arguments(T "DESKTOP" "" "SOURCES;WINDOWS;POSIX;LIBS" ${ARGN})
  _qv_sources(srcs PORTABLE ${T_SOURCES} WINDOWS ${T_WINDOWS} POSIX ${T_POSIX})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_gtest_main)
  set(props TIMEOUT 300)
  if(T_DESKTOP)
    list(APPEND props RESOURCE_LOCK desktop)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# Draws one of the suite's icons with tools/make_icon into `out`, for a program's resources.
function(qv_icon design out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_BINARY_DIR}/tools/make_icon/make_icon ${design} ${out}
    DEPENDS make_icon_tool ${CMAKE_SOURCE_DIR}/tools/make_icon/make_icon.cpp
    COMMENT "Drawing the ${design} icon"
    VERBATIM)
endfunction()

# A text file of the project compiled into a program: the header `header` in the binary folder
# defines `inline constexpr std::string_view NAME` with the file's text (without its final line
# break). The header is made again when the file changes.
#   qv_embed_text(HEADER NAME FILE)
function(qv_embed_text header name file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  if(text MATCHES "\\)qvtext\"")
    message(FATAL_ERROR "${file} holds the raw string's end marker")
  endif()
  file(CONFIGURE OUTPUT ${header} CONTENT
       "// Made by the build from ${file}.\n#pragma once\n#include <string_view>\n\ninline constexpr std::string_view ${name} = R\"qvtext(@text@)qvtext\";\n"
       @ONLY)
endfunction()
