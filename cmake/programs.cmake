# The programs. Their entry files live beside the units of their folder but belong to no library.
set(TWYNED_TEXT_MAIN ${CMAKE_SOURCE_DIR}/src/driver/twyned_text_main.cpp)
get_target_property(driver_sources driver SOURCES)
list(REMOVE_ITEM driver_sources ${TWYNED_TEXT_MAIN})
set_property(TARGET driver PROPERTY SOURCES ${driver_sources})

# twyned-text: the text interface only (once the text interface is there).
if(EXISTS ${CMAKE_SOURCE_DIR}/src/driver/uitext.h)
  add_executable(twyned-text ${TWYNED_TEXT_MAIN})
  target_link_libraries(twyned-text PRIVATE driver)
endif()

# The driver's tests run the program itself: once every target is defined, each driver_* test
# program gets its path as TWYNED_TEXT_PATH; the end-to-end tests (driver_twyned_text*) are built
# after the program.
function(tw_driver_tests_use_programs)
  if(NOT TARGET twyned-text)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^driver_.*_test$")
      target_compile_definitions(${t} PRIVATE TWYNED_TEXT_PATH="$<TARGET_FILE:twyned-text>")
    endif()
    if(t MATCHES "^driver_twyned_text.*_test$")
      add_dependencies(${t} twyned-text)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tw_driver_tests_use_programs)

# twyned: the graphical program (GTK+ 2); without a display it runs the text interface.
if(TARGET twgtk)
  set(TWYNED_GTK_MAIN ${CMAKE_SOURCE_DIR}/src/gtk/twyned_main.cpp)
  get_target_property(gtk_sources twgtk SOURCES)
  list(REMOVE_ITEM gtk_sources ${TWYNED_GTK_MAIN})
  set_property(TARGET twgtk PROPERTY SOURCES ${gtk_sources})
  add_executable(twyned ${TWYNED_GTK_MAIN})
  target_link_libraries(twyned PRIVATE twgtk)
  # The end-to-end tests of the graphical program (gtk_twyned*_test) run it and the text one.
  function(tw_gtk_tests_use_programs)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      if(t MATCHES "^gtk_twyned.*_test$")
        target_compile_definitions(${t} PRIVATE TWYNED_GUI_PATH="$<TARGET_FILE:twyned>")
        add_dependencies(${t} twyned)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tw_gtk_tests_use_programs)
endif()

# `cmake --install BUILD` puts the programs into the prefix's bin directory, where a remote shell
# finds `twyned -server` (or `twyned-text -server`) on the PATH.
include(GNUInstallDirs)
foreach(program twyned-text twyned)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND TWYNED_INSTALLED ${program})
  endif()
endforeach()
if(TWYNED_TESTS AND TWYNED_INSTALLED)
  add_test(NAME Install.PutsTheProgramsIntoBin
           COMMAND ${CMAKE_COMMAND} -DSCRIPT=${CMAKE_BINARY_DIR}/cmake_install.cmake
                   "-DPROGRAMS=${TWYNED_INSTALLED}" -P ${CMAKE_SOURCE_DIR}/tests/install_check.cmake)
endif()
