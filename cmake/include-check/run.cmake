# Runs the include check over the planted tree beside this file and expects
# it to fail with each of the faults planted there, and nothing else.
set(here ${CMAKE_CURRENT_LIST_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -DTP_SOURCE_DIR=${here}/tree -DTP_LAYER_TABLE=${here}/table.cmake
                        -P ${here}/../TerraposIncludeCheck.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with planted faults:\n${text}")
endif()
set(expected
  "Low/Low.h includes High/High.h: high is not a layer low uses"
  "Low/Low_test.cpp: Low/Low_test.cpp → Testing/Support.h → High/High.h: high is not a layer low uses"
  "Stray/Stray.cpp: no layer owns it"
  "exception low|High/Gone.h no longer occurs"
  "high uses low, but none of its code includes anything of low"
  "Low/README.md: low uses nothing, the README says mid"
  "High/README.md: high in libterrapos.so: no, the README says yes"
  "High/README.md describes nolayer, which is no layer of High/"
  "Mid/README.md is missing"
  "Mid/Mid.cpp includes Testing/Support.h: library code of mid includes test support")
foreach(e IN LISTS expected)
  string(FIND "${text}" "${e}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the check did not report \"${e}\":\n${text}")
  endif()
endforeach()
if(NOT text MATCHES "10 problem\\(s\\)")
  message(FATAL_ERROR "the check reported more than the planted faults:\n${text}")
endif()
# A layer may own files in another layer's folder: Low/LowPart.h (a stem) and
# Mid/MidPart.h (one file) are high's.
if(text MATCHES "LowPart|MidPart")
  message(FATAL_ERROR "Low/LowPart.h and Mid/MidPart.h belong to high, which may include them:\n${text}")
endif()
