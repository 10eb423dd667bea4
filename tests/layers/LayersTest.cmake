# Runs CheckLayers.cmake on a copy of core/ and app/ with one probe file added to a folder at a
# time.
#   cmake -DROOT=<the project's folder> -DWORK=<scratch folder> -P LayersTest.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${ROOT}/core/CheckLayers.cmake)
set(copy ${WORK}/project)
file(REMOVE_RECURSE ${WORK})
file(COPY ${ROOT}/core/ DESTINATION ${copy}/core)
file(COPY ${ROOT}/app/ DESTINATION ${copy}/app)

set(failures 0)
function(fail what)
  message(NOTICE "FAIL: ${what}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

function(run_check folder result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${copy} -DFOLDER=${folder} -P ${check}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

# The tree as it is obeys its own layers.
include(${ROOT}/core/Layers.cmake)
foreach(folder IN LISTS PRALO_LAYERED_FOLDERS)
  run_check(${folder} result output)
  if(NOT result EQUAL 0)
    pralo_layer_place(${folder} place)
    fail("${place} as it is: ${output}")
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
  "rules|Probe.cpp|// #include is about \"viewer/Rpc.hpp\" here|ok"
  # The program above the core: it may use every core folder, and none of them may use it.
  "main|Probe.cpp|#include \"app/Channel.hpp\"|refused"
  "platform|Probe.hpp|#include \"app/Places.hpp\"|refused"
  "rules|Probe.cpp|#include \"../../app/ConnectorApp.hpp\"|refused"
  "app|Probe.cpp|#include \"main/Connector.hpp\"|ok"
  "app|Probe.hpp|#include \"platform/LocalSocket.hpp\"|ok"
  "app|Probe.cpp|#include \"rules/WindowTexts.hpp\"|ok")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 probe)
  list(GET fields 2 include)
  list(GET fields 3 expected)
  pralo_layer_place(${folder} place)
  set(path ${copy}/${place}/${probe})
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
    set(message "${path}:3: error: ${place} may not include ${included}")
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
