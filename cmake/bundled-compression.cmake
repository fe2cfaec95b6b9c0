# The compression libraries built from their source trees, statically, by the compiler that builds
# the module: for wheels, whose compiler cannot link this machine's shared libraries. The trees are
# Debian's source packages (zlib, libdeflate, libzstd, bzip2, xz-utils) unpacked side by side in
# TULMO_COMPRESSION_SOURCES (`make compression-sources` fetches them). Each library gets the
# target name its package search would give, so the module links them the same way; the module
# keeps their symbols to itself (see CMakeLists.txt).
enable_language(C)
# zig's driver links the C runtime and libc itself. CMake reads C's implicit libraries off zig's link
# line, where, depending on what zig's cache already holds, they are the libc stubs zig builds in that
# cache; CMake would add them to every C++ link of these libraries and put the cache on the run path,
# where the dynamic loader then takes the stubs for the real libc.
if(TULMO_ZIG)
  set(CMAKE_C_IMPLICIT_LINK_LIBRARIES "")
endif()

function(tulmo_source_tree variable pattern)
  file(GLOB _tulmo_trees LIST_DIRECTORIES true "${TULMO_COMPRESSION_SOURCES}/${pattern}")
  list(FILTER _tulmo_trees EXCLUDE REGEX "\\.(dsc|tar\\..*|asc)$")
  list(LENGTH _tulmo_trees _tulmo_count)
  if(NOT _tulmo_count EQUAL 1)
    message(FATAL_ERROR "expected one source tree ${pattern} in ${TULMO_COMPRESSION_SOURCES}, found ${_tulmo_count}")
  endif()
  set(${variable} "${_tulmo_trees}" PARENT_SCOPE)
endfunction()

tulmo_source_tree(TULMO_ZLIB_DIR "zlib-*")
tulmo_source_tree(TULMO_DEFLATE_DIR "libdeflate-*")
tulmo_source_tree(TULMO_ZSTD_DIR "libzstd-*")
tulmo_source_tree(TULMO_BZIP2_DIR "bzip2-*")
tulmo_source_tree(TULMO_XZ_DIR "xz-utils-*")

# $(1): target; $(2): include directory users see; the rest: sources.
function(tulmo_bundled_library target include_dir)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} SYSTEM PUBLIC "${include_dir}")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON INTERPROCEDURAL_OPTIMIZATION OFF
                                             C_VISIBILITY_PRESET hidden)
  target_compile_options(${target} PRIVATE -w)
endfunction()

set(_tulmo_zlib_files adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate
                      inftrees trees uncompr zutil)
list(TRANSFORM _tulmo_zlib_files PREPEND "${TULMO_ZLIB_DIR}/")
list(TRANSFORM _tulmo_zlib_files APPEND ".c")
tulmo_bundled_library(tulmo_zlib "${TULMO_ZLIB_DIR}" ${_tulmo_zlib_files})
target_compile_definitions(tulmo_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H _LARGEFILE64_SOURCE=1)
add_library(ZLIB::ZLIB ALIAS tulmo_zlib)

file(GLOB _tulmo_deflate_files "${TULMO_DEFLATE_DIR}/lib/*.c" "${TULMO_DEFLATE_DIR}/lib/*/cpu_features.c")
tulmo_bundled_library(tulmo_deflate "${TULMO_DEFLATE_DIR}" ${_tulmo_deflate_files})
add_library(PkgConfig::DEFLATE ALIAS tulmo_deflate)

file(GLOB _tulmo_zstd_files "${TULMO_ZSTD_DIR}/lib/common/*.c" "${TULMO_ZSTD_DIR}/lib/compress/*.c"
     "${TULMO_ZSTD_DIR}/lib/decompress/*.c")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  # Huffman decoding loops in assembly; the C compiler preprocesses and assembles them.
  set(_tulmo_zstd_assembly "${TULMO_ZSTD_DIR}/lib/decompress/huf_decompress_amd64.S")
  set_source_files_properties(${_tulmo_zstd_assembly} PROPERTIES LANGUAGE C)
  list(APPEND _tulmo_zstd_files ${_tulmo_zstd_assembly})
endif()
tulmo_bundled_library(tulmo_zstd "${TULMO_ZSTD_DIR}/lib" ${_tulmo_zstd_files})
# The public names are declared with default visibility unless these say otherwise.
target_compile_definitions(tulmo_zstd PRIVATE ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE= ZSTD_LEGACY_SUPPORT=0
                                               ZSTD_MULTITHREAD)
target_link_libraries(tulmo_zstd PRIVATE Threads::Threads)
add_library(PkgConfig::ZSTD ALIAS tulmo_zstd)

set(_tulmo_bzip2_files blocksort huffman crctable randtable compress decompress bzlib)
list(TRANSFORM _tulmo_bzip2_files PREPEND "${TULMO_BZIP2_DIR}/")
list(TRANSFORM _tulmo_bzip2_files APPEND ".c")
tulmo_bundled_library(tulmo_bzip2 "${TULMO_BZIP2_DIR}" ${_tulmo_bzip2_files})
target_compile_definitions(tulmo_bzip2 PRIVATE _FILE_OFFSET_BITS=64)
add_library(BZip2::BZip2 ALIAS tulmo_bzip2)

# liblzma's own CMake build knows its many sources and settings: it runs as a separate project with
# the same toolchain and installs the static library into the build tree. Its command-line tools
# are left out (they are built where getopt_long is found).
include(ExternalProject)
set(_tulmo_xz_prefix "${CMAKE_BINARY_DIR}/xz")
set(_tulmo_xz_library "${_tulmo_xz_prefix}/install/lib/liblzma.a")
ExternalProject_Add(tulmo_xz_build
  SOURCE_DIR "${TULMO_XZ_DIR}"
  PREFIX "${_tulmo_xz_prefix}"
  INSTALL_DIR "${_tulmo_xz_prefix}/install"
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DTULMO_ZIG_TARGET=${TULMO_ZIG_TARGET}
             -DTULMO_ZIG=${TULMO_ZIG} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DHAVE_GETOPT_LONG=OFF
             -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden
             -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR> -DCMAKE_INSTALL_LIBDIR=lib
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target liblzma
  INSTALL_COMMAND ${CMAKE_COMMAND} --install <BINARY_DIR> --component liblzma_Development
  BUILD_BYPRODUCTS "${_tulmo_xz_library}")
file(MAKE_DIRECTORY "${_tulmo_xz_prefix}/install/include")
add_library(LibLZMA::LibLZMA STATIC IMPORTED GLOBAL)
set_target_properties(LibLZMA::LibLZMA PROPERTIES IMPORTED_LOCATION "${_tulmo_xz_library}"
                                                   INTERFACE_INCLUDE_DIRECTORIES "${_tulmo_xz_prefix}/install/include"
                                                   INTERFACE_LINK_LIBRARIES Threads::Threads)
add_dependencies(LibLZMA::LibLZMA tulmo_xz_build)
