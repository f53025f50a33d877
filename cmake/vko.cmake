# Helpers shared by the engine's targets.

set(VKO_WARNINGS -Wall -Wextra)
# g++ 12 reports impossible overlaps inside std::string at -O2 (its bug
# 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VKO_WARNINGS -Wno-restrict)
endif()

# Collects the sources of a tree, leaving out unit tests and fuzz targets,
# so that adding a class never means editing a list.
function(vko_collect_sources out_var)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.c ${dir}/*.h)
    list(APPEND result ${found})
  endforeach()
  list(FILTER result EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER result EXCLUDE REGEX "/fuzz/")
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Collects the unit tests ("name_test.cpp") that live beside the code.
function(vko_collect_tests out_var)
  set(result)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()
