# add_filter_plugin(NAME SOURCES src... ENTRY module.cpp)
#
# For plug-ins built outside the filterhost tree, against an installed
# filterhost: builds NAME.so (no "lib" prefix) with hidden visibility, so
# that only the entry points, FilterInterfaceVersion and FilterDescribe are
# exported, and installs it into the plug-in folder of the filterhost it
# was found with (or FILTERHOST_PLUGIN_DIR when that is set). The module
# describes itself (FilterDescribe): nothing else is installed beside it.
function(add_filter_plugin name)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES} ${ARG_ENTRY})
  target_link_libraries(${name} PRIVATE filterhost::host filterhost::corelib filterhost::guilib)
  target_compile_features(${name} PRIVATE cxx_std_20)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT FILTERHOST_PLUGIN_DIR)
    set(FILTERHOST_PLUGIN_DIR ${FILTERHOST_INSTALLED_PLUGIN_DIR})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${FILTERHOST_PLUGIN_DIR})
endfunction()
