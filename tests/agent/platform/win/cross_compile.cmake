# cmake -DCOMPILER=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -DSOURCES=a.cpp|b.cpp -P cross_compile.cmake
# Compiles each source (warnings are errors) and links them into screen_win_probe.exe.

find_program(cross_cxx NAMES ${COMPILER} NO_CACHE)
if(NOT cross_cxx)
  message("cross compiler not found: ${COMPILER}; skipping")
  return()
endif()

string(REPLACE "|" ";" sources "${SOURCES}")
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(flags -std=c++20 -O1 -Wall -Wextra -Wno-unused-parameter -Werror -I${SOURCE_DIR})

set(objects)
foreach(source IN LISTS sources)
  get_filename_component(name ${source} NAME_WE)
  set(object ${OUTPUT_DIR}/${name}.o)
  message("compiling ${source}")
  execute_process(COMMAND ${cross_cxx} ${flags} -c ${SOURCE_DIR}/${source} -o ${object}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${COMPILER} failed on ${source}")
  endif()
  list(APPEND objects ${object})
endforeach()

# Static, so the probe runs on a Windows machine without the mingw runtime DLLs.
set(probe ${OUTPUT_DIR}/screen_win_probe.exe)
message("linking ${probe}")
execute_process(COMMAND ${cross_cxx} -static -o ${probe} ${objects} -lgdi32 -luser32 -ladvapi32 -lshell32
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "linking the Windows probe failed")
endif()
