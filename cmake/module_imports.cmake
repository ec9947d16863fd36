# Writes what the program must carry and export for its modules: the core's symbols the modules
# refer to, read from the built modules. LIST gets them as a dynamic list (exported), SCRIPT as a
# linker script that pulls them from the core library (linked in even when the program itself
# never calls them). Files are rewritten only when their contents change.
# Run as: cmake -DNM=... "-DMODULES=a.so;b.so" -DLIST=... -DSCRIPT=... -P module_imports.cmake
set(symbols "")
foreach(module ${MODULES})
  execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${module}
    OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${module}")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line ${lines})
    # Functions, variables, vtables and type information of our own namespace.
    if(line MATCHES "^(_Z(T[VIS])?NK?9quorvanta[^ @]*)")
      list(APPEND symbols ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
set(list_text "{\n")
set(script_text "")
foreach(symbol ${symbols})
  string(APPEND list_text "  ${symbol};\n")
  string(APPEND script_text "EXTERN(${symbol})\n")
endforeach()
string(APPEND list_text "};\n")
file(WRITE ${LIST}.tmp "${list_text}")
file(COPY_FILE ${LIST}.tmp ${LIST} ONLY_IF_DIFFERENT)
file(WRITE ${SCRIPT}.tmp "${script_text}")
file(COPY_FILE ${SCRIPT}.tmp ${SCRIPT} ONLY_IF_DIFFERENT)
