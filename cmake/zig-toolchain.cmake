# Compiles with zig's clang for one glibc release, TULMO_ZIG_TARGET (for instance
# x86_64-linux-gnu.2.28 or aarch64-linux-gnu.2.28). zig links against the symbol versions of that
# release and links its own libc++ statically, so what it builds loads on any Linux whose glibc is
# that release or newer, whatever this machine has.
#
# zig comes from the ziglang package of the Python that runs the build (Python_EXECUTABLE, else
# python3), else from PATH.
cmake_minimum_required(VERSION 3.19)

set(TULMO_ZIG_TARGET "x86_64-linux-gnu.2.28" CACHE STRING "zig target: architecture-linux-gnu.glibc")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TULMO_ZIG_TARGET TULMO_ZIG)

if(NOT TULMO_ZIG)
  if(Python_EXECUTABLE)
    set(_tulmo_python "${Python_EXECUTABLE}")
  else()
    find_program(_tulmo_python NAMES python3 python)
  endif()
  execute_process(
    COMMAND "${_tulmo_python}" -c "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE _tulmo_zig OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tulmo_zig_status ERROR_QUIET)
  if(NOT _tulmo_zig_status EQUAL 0)
    find_program(_tulmo_zig zig)
  endif()
  if(NOT _tulmo_zig)
    message(FATAL_ERROR "zig not found: install it with `${_tulmo_python} -m pip install ziglang`")
  endif()
  set(TULMO_ZIG "${_tulmo_zig}" CACHE FILEPATH "zig compiler driver")
endif()

string(REGEX MATCH "^[^-]+" _tulmo_zig_arch "${TULMO_ZIG_TARGET}")
set(CMAKE_SYSTEM_PROCESSOR ${_tulmo_zig_arch})
if(NOT _tulmo_zig_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
endif()

set(CMAKE_CXX_COMPILER "${TULMO_ZIG}" c++)
set(CMAKE_CXX_COMPILER_TARGET ${TULMO_ZIG_TARGET})
# The compression libraries built from source are C.
set(CMAKE_C_COMPILER "${TULMO_ZIG}" cc)
set(CMAKE_C_COMPILER_TARGET ${TULMO_ZIG_TARGET})
# zig's linker folds the C++ runtime into the module; the flags for g++'s runtime do not apply.
set(TULMO_STATIC_RUNTIME OFF CACHE BOOL "" FORCE)

# CMake calls the archiver as one program: small scripts hand zig's archiver tools their names.
foreach(_tulmo_tool ar ranlib)
  set(_tulmo_script "${CMAKE_BINARY_DIR}/zig-tools/${_tulmo_tool}")
  file(WRITE "${_tulmo_script}" "#!/bin/sh\nexec \"${TULMO_ZIG}\" ${_tulmo_tool} \"$@\"\n")
  file(CHMOD "${_tulmo_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                              WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${CMAKE_BINARY_DIR}/zig-tools/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${CMAKE_BINARY_DIR}/zig-tools/ranlib" CACHE FILEPATH "" FORCE)
foreach(_tulmo_language C CXX)
  set(CMAKE_${_tulmo_language}_COMPILER_AR "${CMAKE_AR}" CACHE FILEPATH "" FORCE)
  set(CMAKE_${_tulmo_language}_COMPILER_RANLIB "${CMAKE_RANLIB}" CACHE FILEPATH "" FORCE)
endforeach()
