# Precompiled headers: Boost.Asio, Beast and JSON (and GoogleTest for the
# tests) are parsed once per build instead of once per source file. That is
# a quarter of the compile time of the clang build and a sixth of the
# Windows build's; GCC on Linux gains little, as its compile time goes to
# generating code.
#
# Two hosts compile them: pw_base for the program's libraries, executables
# and fuzz targets, pw_test_support for everything that links it; every
# other C++ target of this source tree reuses its host's header, so a new
# source file or target needs nothing here. Reuse needs the same compile
# options as the host, which every target has: the options are set for the
# whole tree, and the few target definitions (PW_PROGRAM_PATH, ...) are not
# read by these headers.
#
# Every source file then sees these headers, on Windows with <windows.h>
# and its macros (`near`, `far`, `ERROR`, ...): names that clash with them do
# not compile there. -DPW_PCH=OFF builds without, so that a source file that
# forgets an include its code needs fails to compile, as it would for a
# reader.
option(PW_PCH "Precompile the Boost and GoogleTest headers" ON)

set(pw_pch_library_headers <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/json.hpp>)
set(pw_pch_test_headers ${pw_pch_library_headers} <gtest/gtest.h>)

# GCC: -Winvalid-pch turns a header that cannot be reused into a build error
# instead of a silently slow build (clang refuses one by itself). Given its
# headers precompiled, GCC 12 also reports out-of-bounds copies, reads and
# overflows in the standard library's string code that it inlines (a wide
# string made from L"", for one), in code that compiles clean from the
# headers' text: false alarms, in lines that change with inlining. clang's checks and the AddressSanitizer build stand
# for those two.
set(pw_pch_gcc_options -Winvalid-pch -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)

# Every target made under `dir` and its subdirectories (not the imported
# ones, nor those of sources outside the tree such as GoogleTest's).
function(pw_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${sub}" NORMALIZE inside)
    if(inside)
      pw_targets_under(${sub} more)
      list(APPEND targets ${more})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(pw_precompile_headers)
  if(NOT PW_PCH)
    return()
  endif()
  pw_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()  # nothing compiled
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(target STREQUAL "pw_base")
      target_precompile_headers(${target} PRIVATE ${pw_pch_library_headers})
    elseif(target STREQUAL "pw_test_support")
      target_precompile_headers(${target} PRIVATE ${pw_pch_test_headers})
    elseif("pw_test_support" IN_LIST libraries)
      target_precompile_headers(${target} REUSE_FROM pw_test_support)
    else()
      target_precompile_headers(${target} REUSE_FROM pw_base)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE ${pw_pch_gcc_options})
    endif()
  endforeach()
endfunction()
