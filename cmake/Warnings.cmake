# Warning flags for the project's own code (JUCE itself is compiled with its
# own defaults inside larkspur_juce).
add_library(larkspur_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(larkspur_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wunused -Wnull-dereference -Wdouble-promotion
    $<$<BOOL:${LARKSPUR_WERROR}>:-Werror>)
endif()
