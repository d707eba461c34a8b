# add_filter_plugin(NAME [SOURCES src...] ENTRY entry.cpp [USES other_core...])
#
# Builds NAME_core, a static library of the plug-in's code that its tests
# link, and NAME, the loadable module (NAME.so, no "lib" prefix) that wraps
# it and exports only the entry points, the interface version and the
# descriptor declared in host/export.h. A plug-in sees host/ and its own
# folder, and the folders of the sibling plug-ins whose code it USES (a
# reader of pages of a format another plug-in reads); nothing else.
function(add_filter_plugin name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;USES" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name}_core STATIC ${ARG_SOURCES})
    target_link_libraries(${name}_core PUBLIC host corelib guilib ${ARG_USES})
    target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    set_target_properties(${name}_core PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_library(${name}_core INTERFACE)
    target_link_libraries(${name}_core INTERFACE host corelib guilib ${ARG_USES})
    target_include_directories(${name}_core INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()

  add_library(${name} MODULE ${ARG_ENTRY})
  target_link_libraries(${name} PRIVATE ${name}_core)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${FILTERHOST_PLUGIN_DIR}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION lib/filterhost)
  set_property(GLOBAL APPEND PROPERTY FILTERHOST_PLUGINS ${name})
endfunction()
