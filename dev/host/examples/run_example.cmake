# Runs korvane-host on the example configuration and script as the README
# shows it, and checks that every line ran and the bytes written came back.
#   cmake -DHOST=... -DPLUGIN=... -DSIDECAR=... -DSTATE=dir -P run_example.cmake
set(examples ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${STATE})
execute_process(
  COMMAND ${HOST} --plugin ${PLUGIN} --config ${examples}/config.json --sidecar ${SIDECAR}
          --state ${STATE} run ${examples}/script.jsonl
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "korvane-host exited with ${rc}")
endif()
string(FIND "${out}" [=["ok":["$Uint8Array","AAEC/w=="]]=] bytes_back)
string(FIND "${out}" [=["ok":["$Uint8Array","aGVsbG8gZnJvbSBrb3J2YW5lCg=="]]=] text_back)
if(bytes_back EQUAL -1 OR text_back EQUAL -1)
  message(FATAL_ERROR "the files written were not read back")
endif()
