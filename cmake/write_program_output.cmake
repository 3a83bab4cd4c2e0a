# Runs PROGRAM (with ARGUMENT, when given) and stores its standard output, unchanged, as OUTPUT.
# The file is written beside its final name first, so a failed run never leaves a half-written
# file that looks current.
#   cmake -DPROGRAM=<executable> [-DARGUMENT=<argument>] -DOUTPUT=<file> -P write_program_output.cmake
execute_process(COMMAND "${PROGRAM}" ${ARGUMENT} OUTPUT_FILE "${OUTPUT}.partial" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.partial")
  message(FATAL_ERROR "${PROGRAM} failed (${status}); ${OUTPUT} not written")
endif()
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
