# Compiles the JUCE modules the program uses exactly once, into one static
# library that every other target links. JUCE's module targets are INTERFACE
# libraries, so linking them directly would recompile JUCE for every target.

add_library(larkspur_juce STATIC)

target_link_libraries(larkspur_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_audio_basics
    juce::juce_audio_devices
    juce::juce_cryptography
  PUBLIC
    juce::juce_recommended_config_flags)

target_compile_definitions(larkspur_juce
  PUBLIC
    # Debian's JUCE modules are GPL-3 and so is this program: no splash screen.
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CAMERA=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    $<IF:$<BOOL:${WIN32}>,JUCE_USE_CURL=0,JUCE_USE_CURL=1>
    $<$<NOT:$<BOOL:${WIN32}>>:JUCE_LOAD_CURL_SYMBOLS_LAZILY=0>
    JUCE_ALSA=1
    JUCE_JACK=0)

# Users of the library see the same module headers and definitions the
# library was compiled with.
target_include_directories(larkspur_juce SYSTEM
  INTERFACE $<TARGET_PROPERTY:larkspur_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(larkspur_juce
  INTERFACE $<TARGET_PROPERTY:larkspur_juce,COMPILE_DEFINITIONS>)

# Debian builds JUCE against the system's image libraries, and curl is what
# juce::URL uses on Linux; JUCE's app helpers would link these, plain targets
# must name them. On Windows juce::URL uses WinINet, and the image libraries
# are the mingw builds that scripts/build-windows.sh makes.
if(WIN32)
  pkg_check_modules(JUCE_SYSTEM_DEPS REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
else()
  pkg_check_modules(JUCE_SYSTEM_DEPS REQUIRED IMPORTED_TARGET libcurl libpng libjpeg zlib)
endif()
target_link_libraries(larkspur_juce PUBLIC PkgConfig::JUCE_SYSTEM_DEPS)

set_target_properties(larkspur_juce PROPERTIES
  POSITION_INDEPENDENT_CODE TRUE
  VISIBILITY_INLINES_HIDDEN TRUE
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)
