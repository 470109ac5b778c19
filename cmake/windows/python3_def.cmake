# Writes a module-definition file listing every name that a python3.dll exports, read from the
# export table that `objdump -p` prints. Run as
#   cmake -DOBJDUMP=<objdump> -DDLL=<python3.dll> -DOUTPUT=<python3.def> -P python3_def.cmake
# Each name is marked DATA: the import library then holds only the __imp_ pointers, which is how
# the interpreter's headers (dllimport everywhere) reach functions and data alike.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
# The table's lines read "\t[  12] Name"; the section ends at the first empty line.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*" entries "${table}")
if(NOT entries)
  message(FATAL_ERROR "no exported names found in ${DLL}")
endif()
set(text "LIBRARY python3.dll\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^.*\\] " "" name "${entry}")
  string(APPEND text "  ${name} DATA\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
