# Registers the tests of a GoogleTest target with ctest, with the environment
# every test runs in.
#
#   velmarth_add_tests(<target> LABELS <label>... [TIMEOUT <seconds>] [CORE_LIBRARY]
#                      [NO_LEAK_CHECK])
#
# TIMEOUT: seconds each test may take; without it, 300 for the e2e, devserver
# and conformance labels and 120 for the rest (room for the sanitizers on a
# busy two-core machine). A test whose loop spins fails instead of hanging the
# run.
# CORE_LIBRARY: the tests load the native library, so they are told where it is.
# NO_LEAK_CHECK: under the sanitizers, the leak check is off for this target.
# Its tests end with work still waiting (a request of a store the test drops,
# a dialog nobody answers): those coroutine frames are never freed, and the
# check would report only them. Targets whose worker threads (thread pool,
# audio, D-Bus) are still ending at exit are left out too: the check cannot
# stop such a process reliably and fails with a fatal error of its own.
#
# gtest_discover_tests flattens a list given as a property value, so only the
# first variable of ENVIRONMENT "A;B" would reach the tests. The environment is
# set instead by a file ctest includes after the discovered tests, with the
# whole list in one argument.
# The slowest tests, with about the seconds each takes under the sanitizers.
# A fresh build has no timings of earlier runs, so ctest -j would start them
# in the order they are listed and might end on one of them with the other
# cores idle; a COST makes them start first.
set(VELMARTH_SLOW_TESTS
  Simulation.MembersAgreeThroughRandomChanges 75
  PassiveClient.Random 17
  NetworkMedia.AShareReachesTheViewersVideoTrackAndStops 10
  SlowHashTest.HashingDoesNotHoldUpOtherRequests 9
  EncryptedChat.AStartLeftBehindBySignOutTouchesNeitherTheVaultNorTheService 8
  StreamFlows.AShareOverTheRelayIsDecodedOnlyWhileItIsWatched 7
  ChannelSidebarE2e.MenusByRole 6
  StoreMediaE2e.AShareReachesTheViewer 6
)

function(velmarth_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CORE_LIBRARY;NO_LEAK_CHECK" "TIMEOUT" "LABELS")
  if(NOT arg_LABELS)
    message(FATAL_ERROR "velmarth_add_tests(${target}): LABELS is required")
  endif()

  # Results must not depend on the machine's zone or locale.
  set(env "QT_QPA_PLATFORM=offscreen" "TZ=UTC" "LC_ALL=C.UTF-8")
  if(arg_CORE_LIBRARY)
    list(APPEND env "VELMARTH_CORE_DIR=$<TARGET_FILE_DIR:velmarth_core>")
  endif()
  if(arg_NO_LEAK_CHECK)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0")
  endif()

  # Readable failures for QString and QByteArray in every test source.
  target_compile_options(${target} PRIVATE
    "SHELL:-include ${PROJECT_SOURCE_DIR}/app/testing/qt_printers.h")

  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
    foreach(slow e2e devserver conformance)
      if(slow IN_LIST arg_LABELS)
        set(arg_TIMEOUT 300)
      endif()
    endforeach()
  endif()
  set(properties LABELS ${arg_LABELS} TIMEOUT ${arg_TIMEOUT})
  # Listing the tests can be slow on a busy machine or under the sanitizers.
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})

  set(costs "")
  set(slow ${VELMARTH_SLOW_TESTS})
  while(slow)
    list(POP_FRONT slow name seconds)
    # list(FIND), not IN_LIST: ctest reads the file without the policy.
    string(APPEND costs
      "  list(FIND ${target}_TESTS \"${name}\" at)\n"
      "  if(at GREATER -1)\n"
      "    set_tests_properties(\"${name}\" PROPERTIES COST ${seconds})\n"
      "  endif()\n")
  endwhile()
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(GENERATE OUTPUT "${env_file}" CONTENT
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n${costs}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()
