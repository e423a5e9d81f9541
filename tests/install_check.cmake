# Checks that the generated install script installs each of PROGRAMS as an executable into the
# prefix's bin directory (cmake -DSCRIPT=<build>/cmake_install.cmake -DPROGRAMS=a;b -P this).
file(READ "${SCRIPT}" text)
foreach(program ${PROGRAMS})
  string(REGEX MATCH "DESTINATION \"\\\${CMAKE_INSTALL_PREFIX}/bin\" TYPE EXECUTABLE FILES \"[^\"]*/${program}\""
         found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${program} is not installed into bin by ${SCRIPT}")
  endif()
  message(STATUS "${program} installs into bin")
endforeach()
