# Runs CheckLayers.cmake on a copy of core/ with one probe file added to a folder at a time.
#   cmake -DCORE=<the real core folder> -DWORK=<scratch folder> -P LayersTest.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${CORE}/CheckLayers.cmake)
set(copy ${WORK}/core)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CORE}/ DESTINATION ${copy})

set(failures 0)
function(fail what)
  message(NOTICE "FAIL: ${what}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

function(run_check folder result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCORE=${copy} -DFOLDER=${folder} -P ${check}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

# The tree as it is obeys its own layers.
include(${CORE}/Layers.cmake)
foreach(folder IN LISTS PRALO_CORE_FOLDERS)
  run_check(${folder} result output)
  if(NOT result EQUAL 0)
    fail("core/${folder} as it is: ${output}")
  endif()
endforeach()

# folder | probe file | include line (line 3 of the probe) | ok or refused
set(cases
  "rules|Probe.cpp|#include \"viewer/Rpc.hpp\"|refused"
  "rules|Probe.hpp|#include \"platform/Files.hpp\"|refused"
  "platform|Probe.cpp|#include \"model/Manifest.hpp\"|refused"
  "viewer|Probe.cpp|#include \"net/Transport.hpp\"|refused"
  "persist|Probe.hpp|#  include \"transfer/Staging.hpp\"|refused"
  "transfer|Probe.cpp|#include \"main/Connector.hpp\"|refused"
  "persist|Probe.cpp|#include \"../viewer/Rpc.hpp\"|refused"
  "model|sub/Probe.cpp|#include \"platform/Uuid.hpp\"|refused"
  "main|Probe.cpp|#include \"transfer/TransferRun.hpp\"|ok"
  "net|Probe.cpp|#include \"model/Manifest.hpp\"|ok"
  "viewer|Probe.cpp|#include <net/if.h>|ok"
  "rules|Probe.cpp|#include \"BuildConfig.hpp\"|ok"
  "rules|Probe.cpp|// #include is about \"viewer/Rpc.hpp\" here|ok")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 probe)
  list(GET fields 2 include)
  list(GET fields 3 expected)
  set(path ${copy}/${folder}/${probe})
  # Brackets and a semicolon before the include: the line count must not slip on them.
  file(WRITE ${path} "int a[2] = {1, 2}; // [\n\n${include}\n")
  run_check(${folder} result output)
  file(REMOVE ${path})
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      fail("${folder}/${probe} with '${include}' was refused: ${output}")
    endif()
  else()
    string(REGEX MATCH "\"[^\"]*\"" included "${include}")
    set(message "${path}:3: error: core/${folder} may not include ${included}")
    string(FIND "${output}" "${message}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      fail("${folder}/${probe} with '${include}' (core/${expected}) not refused as expected, "
           "result ${result}: ${output}")
    endif()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer check case(s) failed")
endif()
message(STATUS "layer check: the tree and every case as expected")
