# Runs korvane-host on the example configuration and script as the README
# shows it, and checks that every line ran and the bytes written came back.
#   cmake -DHOST=... -DPLUGIN=... -DSIDECAR=... -DSTATE=dir -P run_example.cmake
# Each run keeps its state in a new folder named STATE-XXXXXX, removed at the
# end: two runs at once (two copies of the suite) never share one.
set(examples ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(parent ${STATE} DIRECTORY)
file(MAKE_DIRECTORY ${parent})
execute_process(COMMAND mktemp -d ${STATE}-XXXXXX RESULT_VARIABLE made OUTPUT_VARIABLE state
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make a state folder beside ${STATE}")
endif()
execute_process(
  COMMAND ${HOST} --plugin ${PLUGIN} --config ${examples}/config.json --sidecar ${SIDECAR}
          --state ${state} run ${examples}/script.jsonl
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
file(REMOVE_RECURSE ${state})
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane-host exited with ${rc}")
endif()
string(FIND "${out}" [=["ok":["$Uint8Array","AAEC/w=="]]=] bytes_back)
string(FIND "${out}" [=["ok":["$Uint8Array","aGVsbG8gZnJvbSBrb3J2YW5lCg=="]]=] text_back)
if(bytes_back EQUAL -1 OR text_back EQUAL -1)
  message(FATAL_ERROR "the files written were not read back")
endif()
