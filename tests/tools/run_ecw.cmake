# Runs the ecw program as a user would and checks what it did.
#   ECW       the program
#   ARGS      its arguments, separated by "|"
#   EMULATOR  optional command to run it under (cross builds), "|"-separated
#   STATUS    the exit status expected
#   STDOUT    optional regular expression standard output must match
#   STDERR    optional regular expression standard error must match
#   CREATES   optional file the run must have created (removed first)
#   STDIN     optional file standard input reads (else the caller's)
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(DEFINED CREATES)
  file(REMOVE "${CREATES}")
endif()
set(input)
if(DEFINED STDIN)
  set(input INPUT_FILE "${STDIN}")
endif()
execute_process(COMMAND ${emulator} ${ECW} ${args} ${input}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("ecw ${args}\nexit status ${status}\n--- standard output\n${out}--- standard error\n${err}---")
if(NOT "${status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(FATAL_ERROR "standard output does not match: ${STDOUT}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "standard error does not match: ${STDERR}")
endif()
if(DEFINED CREATES AND NOT EXISTS "${CREATES}")
  message(FATAL_ERROR "${CREATES} was not created")
endif()
