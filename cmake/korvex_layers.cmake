# Each layer of src/ is reached as <korvex/<layer>/file.h> through an include
# root of its own that holds korvex/<layer> alone (a link to the folder in
# the build tree), the same path by which a host reaches an installed header.
# A library gives its root to itself and, through its link line, to those
# that use it: a file sees its own layer and the layers below, never one
# above or beside it, and an include that runs upward does not compile.
# scripts/check_layers.py checks the same from the sources, tests included.

set(KORVEX_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)

# The include root of `layer` (src/<layer>), made on first use.
function(korvex_layer_root layer out)
  set(root ${KORVEX_LAYER_ROOTS}/${layer})
  if(NOT EXISTS ${root}/korvex/${layer})
    file(MAKE_DIRECTORY ${root}/korvex)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/korvex/${layer} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# `target` is the library of `layer`: its root is public.
function(korvex_layer target layer)
  korvex_layer_root(${layer} root)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# `target` reads headers of the given layers without linking their
# libraries (constants and declarations only).
function(korvex_layer_headers target)
  foreach(layer ${ARGN})
    korvex_layer_root(${layer} root)
    target_include_directories(${target} PRIVATE ${root})
  endforeach()
endfunction()
