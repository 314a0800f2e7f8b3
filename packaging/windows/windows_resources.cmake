# Windows resources of korvanda.exe: korvanda.ico made from ui/icon.png (an
# icon holding the PNG itself) and the version header that src/app/korvanda.rc
# includes. Call kvd_windows_resources(korvanda) where the target is made,
# with the RC language enabled.
set(KVD_WINDOWS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kvd_windows_resources target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  file(MAKE_DIRECTORY ${out})
  configure_file(${KVD_WINDOWS_PACKAGING_DIR}/korvanda_version.h.in ${out}/korvanda_version.h
                 @ONLY)
  find_program(KVD_PYTHON3 NAMES python3 REQUIRED)
  add_custom_command(
    OUTPUT ${out}/korvanda.ico
    COMMAND ${KVD_PYTHON3} ${KVD_WINDOWS_PACKAGING_DIR}/make_ico.py ${PROJECT_SOURCE_DIR}/ui/icon.png
            ${out}/korvanda.ico
    DEPENDS ${PROJECT_SOURCE_DIR}/ui/icon.png ${KVD_WINDOWS_PACKAGING_DIR}/make_ico.py
    COMMENT "Making korvanda.ico from ui/icon.png")
  add_custom_target(${target}_icon DEPENDS ${out}/korvanda.ico)
  add_dependencies(${target} ${target}_icon)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.rc$")
      set_property(SOURCE ${source} APPEND PROPERTY OBJECT_DEPENDS ${out}/korvanda.ico
                                                                   ${out}/korvanda_version.h)
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${out})
endfunction()
