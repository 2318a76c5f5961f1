# TAVRO_SANITIZE: builds every target of this project with the listed
# sanitizers, for the test builds of CI ("address,undefined" or "thread").
# The flags go on each target as target options, so nothing leaks into a
# project that includes this one, and a target added anywhere in the tree
# gets them too. Any report is fatal: undefined behaviour does not recover.
set(TAVRO_SANITIZE "" CACHE STRING
  "Sanitizers for every target: empty, address,undefined or thread")

function(tavro_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tavro_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Call once, after every target has been defined.
function(tavro_apply_sanitizers)
  if(TAVRO_SANITIZE STREQUAL "")
    return()
  endif()
  set(flags -fsanitize=${TAVRO_SANITIZE} -fno-omit-frame-pointer)
  if(TAVRO_SANITIZE MATCHES "undefined")
    # The vptr check probes memory through a pipe, so in the tests that use
    # up every file descriptor on purpose it reports valid objects as bad.
    # The project has no class hierarchy of its own for it to check.
    list(APPEND flags -fno-sanitize-recover=all -fno-sanitize=vptr)
  endif()
  tavro_collect_targets("${CMAKE_CURRENT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${flags})
    endif()
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${target} PRIVATE -fsanitize=${TAVRO_SANITIZE})
    endif()
  endforeach()
endfunction()
