# Sources are found by folder, so a new file needs no entry in any list.

# fenrow_library(<name> [FOLDERS <folder>...] [RECURSE <folder>...] [LINK <target>...])
# A static library of the sources in FOLDERS, and in and below RECURSE.
function(fenrow_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;RECURSE;LINK")
  list(TRANSFORM arg_FOLDERS APPEND /*.cc)
  list(TRANSFORM arg_RECURSE APPEND /*.cc)
  if(arg_FOLDERS)
    file(GLOB flat CONFIGURE_DEPENDS ${arg_FOLDERS})
  endif()
  if(arg_RECURSE)
    file(GLOB_RECURSE deep CONFIGURE_DEPENDS ${arg_RECURSE})
  endif()
  add_library(${name} STATIC ${flat} ${deep})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_LINK})
endfunction()

# fenrow_test(<name> [LINK <target>...] [TIMEOUT <seconds>])
# A test program of the sources in the current folder. CTest runs each test in its own process.
function(fenrow_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LINK")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS *.cc)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE test_main ${arg_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-bin)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS ${name})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt.
function(fenrow_add_folders)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CMakeLists.txt)
  list(REMOVE_ITEM lists CMakeLists.txt)
  foreach(list IN LISTS lists)
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory(${folder})
  endforeach()
endfunction()
