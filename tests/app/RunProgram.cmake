# Runs PROGRAM with the comma-separated ARGS and compares its standard output with the file
# EXPECTED_OUTPUT (empty output when not given) and its exit status with EXPECTED_STATUS.
# ERROR_MATCHES, when given, must match its standard error; TMPDIR, when given, is set for it.
if(DEFINED TMPDIR)
  set(ENV{TMPDIR} "${TMPDIR}")
endif()
string(REPLACE "," ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(expected "")
if(DEFINED EXPECTED_OUTPUT)
  file(READ "${EXPECTED_OUTPUT}" expected)
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "standard output differs\n--- expected\n${expected}--- got\n${output}---")
endif()
if(NOT status STREQUAL EXPECTED_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_STATUS}; standard error:\n${errors}")
endif()
if(DEFINED ERROR_MATCHES AND NOT errors MATCHES "${ERROR_MATCHES}")
  message(FATAL_ERROR "standard error does not match '${ERROR_MATCHES}':\n${errors}")
endif()
