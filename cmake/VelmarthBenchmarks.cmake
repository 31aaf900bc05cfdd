# Benchmarks are measured in the release build. In a build that does not
# run them (the sanitizer build of CI), they are compiled so that they keep
# up with the code, but not linked.
#
#   velmarth_compile_benchmarks_only()
#
# Call it after every folder is added: each executable named *_bench leaves
# the default build, and velmarth_bench_objects (in the default build)
# compiles its sources.
function(velmarth_compile_benchmarks_only)
  set(objects)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND target MATCHES "_bench$")
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        list(APPEND objects "$<TARGET_OBJECTS:${target}>")
      endif()
    endforeach()
  endwhile()
  if(objects)
    add_custom_target(velmarth_bench_objects ALL DEPENDS ${objects})
  endif()
endfunction()
