# Installs the build tree into a fresh temporary prefix and checks that every program of
# the build is there. Run by CTest:
#   cmake -DBUILD_DIR=<build tree> -DPROGRAMS=<a;b;c> -P check_install.cmake
string(RANDOM LENGTH 12 suffix)
set(prefix "${BUILD_DIR}/install-check-${suffix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(missing "")
foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS "${prefix}/bin/${program}")
    list(APPEND missing "${program}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()
if(missing)
  message(FATAL_ERROR "cmake --install did not install: ${missing}\n${output}")
endif()
message(STATUS "Installed: ${PROGRAMS}")
