# Runs PROGRAM with ARG and passes only if it ends with a failure status and its output matches
# EXPECT: a sanitizer both noticed the fault and failed the process.
execute_process(COMMAND ${PROGRAM} ${ARG} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARG} ended with status 0:\n${out}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} ${ARG}: no report matching \"${EXPECT}\":\n${out}")
endif()
