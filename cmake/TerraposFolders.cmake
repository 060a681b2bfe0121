# Layers. Every library, and every folder of programs, is a layer: the paths
# it owns and the layers it uses. The calls in the root CMakeLists.txt (lowest
# first) and in the daemon's folders are the one table of them: the libraries
# link what they use, and the include check (cmake/TerraposIncludeCheck.cmake,
# run by CTest) holds every #include line and every folder README to it.
#
# A path is a folder ("Framework/Terrapos/Geodesy"), a file stem inside one
# ("Framework/Terrapos/TPLocation": TPLocation.h, .cpp, _test.cpp) or one file
# ("Daemon/Sources/TPTrack.h"). A file belongs to the layer with the most
# specific path that holds it, so a layer may own a part of a folder another
# layer owns the rest of.
#
# Every .cpp of a library's paths belongs to the library, every *_test.cpp to
# its test program tp_<name>_tests. Adding a file needs no edit here (the globs
# are re-checked at build).

include(${CMAKE_CURRENT_LIST_DIR}/TerraposLayerOwner.cmake)

set_property(GLOBAL PROPERTY TP_LAYERS "")
set_property(GLOBAL PROPERTY TP_FOLDER_LIBRARIES "")

if(TERRAPOS_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Records a layer. USES lists what its code may include and links (targets;
# only those that are layers count for the include check), TEST_USES what its
# tests may include besides (for instance the library side of a service).
function(tp_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PATHS;USES;TEST_USES")
  set_property(GLOBAL APPEND PROPERTY TP_LAYERS ${name})
  set_property(GLOBAL PROPERTY TP_LAYER_${name}_PATHS ${arg_PATHS})
  set_property(GLOBAL PROPERTY TP_LAYER_${name}_USES ${arg_USES})
  set_property(GLOBAL PROPERTY TP_LAYER_${name}_TEST_USES ${arg_TEST_USES})
  set_property(GLOBAL PROPERTY TP_LAYER_${name}_SHIPPED NO)
endfunction()

# Links `target` with what layer `layer` uses (program folders link through
# their table row, so the row is what they get).
function(tp_layer_link target layer)
  get_property(uses GLOBAL PROPERTY TP_LAYER_${layer}_USES)
  target_link_libraries(${target} PRIVATE ${uses})
endfunction()

# The files of a layer's paths that the layer owns. kind: SOURCES (library
# code) or TESTS (*_test.cpp).
function(tp_layer_files out layer kind)
  get_property(paths GLOBAL PROPERTY TP_LAYER_${layer}_PATHS)
  set(globs "")
  foreach(p IN LISTS paths)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${p})
      list(APPEND globs ${CMAKE_SOURCE_DIR}/${p}/*.cpp ${CMAKE_SOURCE_DIR}/${p}/*.c)
    elseif(p MATCHES "\\.(cpp|c)$")
      list(APPEND globs ${CMAKE_SOURCE_DIR}/${p})
    elseif(p MATCHES "\\.[a-z]+$")
      # A header alone: no sources.
    else()
      list(APPEND globs ${CMAKE_SOURCE_DIR}/${p}.cpp ${CMAKE_SOURCE_DIR}/${p}_test.cpp)
    endif()
  endforeach()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${globs})
  if(kind STREQUAL "TESTS")
    list(FILTER all INCLUDE REGEX "_test\\.cpp$")
  else()
    list(FILTER all EXCLUDE REGEX "_test\\.cpp$|_benchmark\\.cpp$|/main\\.cpp$")
  endif()
  list(FILTER all EXCLUDE REGEX "/Testing/")
  set(mine "")
  foreach(f IN LISTS all)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    tp_owner_of(owner ${rel})
    if(owner STREQUAL layer)
      list(APPEND mine ${f})
    endif()
  endforeach()
  set(${out} ${mine} PARENT_SCOPE)
endfunction()

# A test program: GoogleTest with gmock_main, the source and build
# directories known to it, its tests discovered for CTest.
#   tp_test_program(<name> SOURCES <files...> LIBRARIES <targets...>
#                   [PROPERTIES <ctest properties...>])
function(tp_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;PROPERTIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    TP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TP_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${arg_PROPERTIES})
endfunction()

# A static library of a layer, with its test program when it has tests:
#   tp_folder_library(<name> <folder> <uses...> [PATHS <more paths...>]
#                     [TEST_USES <targets...>] [TEST_SUPPORT <library>])
# <uses> may name link items that are not layers (system libraries). The
# tests link the test support library tp_testing unless TEST_SUPPORT names
# another.
function(tp_folder_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_SUPPORT" "PATHS;TEST_USES")
  if(NOT arg_TEST_SUPPORT)
    set(arg_TEST_SUPPORT tp_testing)
  endif()
  set(uses ${arg_UNPARSED_ARGUMENTS})
  tp_layer(${name} PATHS ${dir} ${arg_PATHS} USES ${uses} TEST_USES ${arg_TEST_USES})
  set_property(GLOBAL APPEND PROPERTY TP_FOLDER_LIBRARIES ${name})
  tp_layer_files(srcs ${name} SOURCES)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Include)
    target_link_libraries(${name} INTERFACE ${uses})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Include)
    target_link_libraries(${name} PUBLIC ${uses})
  endif()
  if(TERRAPOS_TESTS)
    tp_layer_files(tests ${name} TESTS)
    if(tests)
      tp_test_program(${name}_tests SOURCES ${tests} LIBRARIES ${name} ${arg_TEST_USES} ${arg_TEST_SUPPORT})
    endif()
  endif()
endfunction()

# libterrapos.so: every folder library declared so far, whole, behind one
# soname (the daemon's own libraries come later and stay out). Programs link
# either this or the static folder libraries, never both, so that each
# process has one copy of the process-wide objects.
function(tp_link_shared_library)
  add_library(terrapos SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  get_property(libs GLOBAL PROPERTY TP_FOLDER_LIBRARIES)
  set(whole "")
  foreach(lib IN LISTS libs)
    set_property(GLOBAL PROPERTY TP_LAYER_${lib}_SHIPPED YES)
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(PREPEND whole ${lib})
    endif()
  endforeach()
  target_link_libraries(terrapos PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  target_include_directories(terrapos PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/Include>)
  # Hidden visibility decides what is public; the version script also keeps
  # template instantiations of the standard library (default visibility by
  # their own headers) out of the dynamic symbol table.
  target_link_options(terrapos PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/terrapos.map)
  set_property(TARGET terrapos APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/terrapos.map)
  # Sanitizer runtimes resolve only in the executable, so the check is off there.
  if(NOT TERRAPOS_SANITIZE)
    target_link_options(terrapos PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(terrapos PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
endfunction()

# Writes the layer table for the include check, and registers the check with
# CTest (with its own test over a small tree of planted faults). Call it last,
# once every layer is declared. Exceptions are "<layer>|<included file>"
# pairs (global property TP_LAYER_EXCEPTIONS) tolerated until they go.
function(tp_write_layer_table)
  get_property(layers GLOBAL PROPERTY TP_LAYERS)
  get_property(libraries GLOBAL PROPERTY TP_FOLDER_LIBRARIES)
  get_property(exceptions GLOBAL PROPERTY TP_LAYER_EXCEPTIONS)
  set(text "# Written by tp_write_layer_table() (cmake/TerraposFolders.cmake).\n")
  string(APPEND text "set(TP_LAYERS \"${layers}\")\n")
  string(APPEND text "set(TP_LAYER_EXCEPTIONS \"${exceptions}\")\n")
  foreach(layer IN LISTS layers)
    foreach(key IN ITEMS PATHS USES TEST_USES SHIPPED)
      get_property(value GLOBAL PROPERTY TP_LAYER_${layer}_${key})
      set(kept "")
      foreach(v IN LISTS value)
        if(key MATCHES "USES" AND NOT v IN_LIST layers)
          continue()
        endif()
        list(APPEND kept ${v})
      endforeach()
      string(APPEND text "set(TP_LAYER_${layer}_${key} \"${kept}\")\n")
    endforeach()
    if(layer IN_LIST libraries)
      string(APPEND text "set(TP_LAYER_${layer}_LIBRARY YES)\n")
    else()
      string(APPEND text "set(TP_LAYER_${layer}_LIBRARY NO)\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/TerraposLayers.cmake CONTENT "${text}" @ONLY)
  if(TERRAPOS_TESTS)
    add_test(NAME tp_include_check
             COMMAND ${CMAKE_COMMAND} -DTP_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                     -DTP_LAYER_TABLE=${CMAKE_BINARY_DIR}/TerraposLayers.cmake
                     -P ${CMAKE_SOURCE_DIR}/cmake/TerraposIncludeCheck.cmake)
    add_test(NAME tp_include_check_catches_faults
             COMMAND ${CMAKE_COMMAND} -P ${CMAKE_SOURCE_DIR}/cmake/include-check/run.cmake)
  endif()
endfunction()
