# Fails when a source or header of one layered folder includes a folder it may not use
# (Layers.cmake). The include directories cannot say so: every core folder sits under core/, and
# app/ sees them all.
#
#   cmake -DROOT=<the project's folder> -DFOLDER=<one of the layered folders> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

if(NOT IS_DIRECTORY "${ROOT}" OR NOT FOLDER IN_LIST PRALO_LAYERED_FOLDERS)
  message(FATAL_ERROR "usage: cmake -DROOT=<project folder> "
                      "-DFOLDER=<one of: ${PRALO_LAYERED_FOLDERS}> -P CheckLayers.cmake")
endif()

pralo_layer_place(${FOLDER} place)
set(allowed ${FOLDER} ${PRALO_USES_${FOLDER}})
if(PRALO_USES_${FOLDER})
  string(REPLACE ";" ", " rule "${place} may use only ${PRALO_USES_${FOLDER}}")
else()
  set(rule "${place} may use no other layered folder")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  ${ROOT}/${place}/*.cpp ${ROOT}/${place}/*.hpp ${ROOT}/${place}/*.h)
set(problems FALSE)
foreach(file IN LISTS files)
  file(READ ${file} text)
  if(NOT text MATCHES "#[ \t]*include[ \t]*\"")
    continue()
  endif()
  # One list item per line: semicolons, brackets and backslashes would split or join items,
  # and no include path of ours holds one.
  string(REGEX REPLACE "[][;\\\\]" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # A relative path ("../viewer/...") reaches the same folder as the plain one.
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"((\\.\\.?/)*)([A-Za-z0-9_]+)/[^\"]*\"")
      set(used ${CMAKE_MATCH_3})
      if(used IN_LIST PRALO_LAYERED_FOLDERS AND NOT used IN_LIST allowed)
        string(REGEX MATCH "\"[^\"]*\"" included "${line}")
        # file:line: error: as compilers print it, so editors can jump there.
        message(NOTICE "${file}:${number}: error: ${place} may not include ${included}: "
                       "${rule} (layers, bottom first: ${PRALO_LAYERS})")
        set(problems TRUE)
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "${place} includes a folder it may not use (see above)")
endif()
