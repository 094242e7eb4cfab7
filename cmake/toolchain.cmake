# Language level, warnings, sanitizers and the compiler cache.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

option(FENROW_WERROR "Treat compiler warnings as errors" ON)
add_compile_options(-Wall -Wextra)
if(FENROW_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(OPENSSL_API_COMPAT=10101)

# __FILE__ reads "src/net/quic/..." wherever the tree lies, which --vmodule patterns rely on. The
# second mapping is for the relative paths that ccache hands to the compiler.
file(RELATIVE_PATH source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -fmacro-prefix-map=${source_from_build}=)

# Stack traces name their frames from the dynamic symbol table.
add_link_options(-rdynamic)

set(FENROW_SANITIZE "" CACHE STRING "Value of -fsanitize=, or empty for none")
if(FENROW_SANITIZE)
  add_compile_options(-fsanitize=${FENROW_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${FENROW_SANITIZE})
  add_compile_definitions(FENROW_SANITIZED)
endif()

# The fuzz preset sets it: the fuzz targets then link libFuzzer, and otherwise replay their inputs.
option(FENROW_FUZZ "Build the fuzz targets for libFuzzer" OFF)

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

find_program(MOLD mold)
if(MOLD)
  # Without separate-code, mold 1.10 can start the RELRO segment in an unmapped page, and the
  # program does not load. That happens when the code ends within a few bytes of a page boundary.
  add_link_options(-fuse-ld=mold LINKER:-z,separate-code)
endif()
