# Builds velmarth_chat.exe in its own folder with the mingw-w64 cross compiler
# and checks what went into it (win32_program_test.cpp).
#   cmake -DSOURCE_DIR=… -DBUILD_DIR=… -DTOOLCHAIN_FILE=… -DPROGRAM_TESTS=… -P cross_build.cmake
foreach(name SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE PROGRAM_TESTS)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "cross_build.cmake: ${name} is not set")
  endif()
endforeach()

find_program(MINGW_CXX x86_64-w64-mingw32-g++)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++ is missing: scripts/install-deps.sh installs mingw-w64")
endif()

if(NOT EXISTS "${BUILD_DIR}/build.ninja")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G Ninja
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
      # A few compiler runs for the whole program: it is built from nothing
      # on every fresh checkout.
      -DCMAKE_UNITY_BUILD=ON
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the Windows build failed")
  endif()
endif()

# Others build on this machine too: four jobs at most.
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --parallel 4 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building velmarth_chat.exe failed")
endif()

set(program "${BUILD_DIR}/velmarth_chat.exe")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "the build left no ${program}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "VELMARTH_WIN32_PROGRAM=${program}" "${PROGRAM_TESTS}"
  RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "velmarth_chat.exe lacks what it must carry")
endif()
