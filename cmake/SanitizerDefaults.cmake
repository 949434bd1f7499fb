# larkspur_add_sanitizer_defaults()
#
# In a sanitizer build, gives every executable made so far (anywhere in the
# tree) the sanitizers' default options and suppression files, compiled in:
# see tests/support/SanitizerDefaults.cpp. Call once, after every
# add_subdirectory.
#
# With LeakSanitizer, the X11 libraries JUCE opens with dlopen are linked too,
# so they stay loaded to the end: JUCE closes them at shutdown, and what Xlib
# still held in its own statics then looked like leaks from an unknown module
# at exit (nothing leaks while they stay loaded).
function(larkspur_add_sanitizer_defaults)
  if(NOT LARKSPUR_SANITIZE)
    return()
  endif()
  set(_source "${PROJECT_SOURCE_DIR}/tests/support/SanitizerDefaults.cpp")
  set(_dirs "${PROJECT_SOURCE_DIR}")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_sources(${_target} PRIVATE "${_source}")
        if("address" IN_LIST LARKSPUR_SANITIZE AND NOT WIN32)
          target_link_options(${_target} PRIVATE
            "LINKER:--no-as-needed" -lX11 -lXext -lXcursor -lXinerama -lXrender -lXrandr "LINKER:--as-needed")
        endif()
        set_source_files_properties("${_source}" TARGET_DIRECTORY ${_target} PROPERTIES
          COMPILE_DEFINITIONS "LARKSPUR_SUPPRESSIONS_DIR=\"${PROJECT_SOURCE_DIR}/tests\"")
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
  endwhile()
endfunction()
