# Folder-driven targets: every .cpp under a top-level folder belongs to that
# folder's static library, every *_test.cpp beside it to the folder's test
# program. Adding a file needs no edit here (the globs are re-checked at build).

set(TP_FOLDER_LIBRARIES "" CACHE INTERNAL "")

function(tp_folder_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$|_benchmark\\.cpp$|/main\\.cpp$|/Testing/")
  # Executable folders are not part of any library.
  list(FILTER all EXCLUDE REGEX "/Daemon/terraposd/|/Tools/|/Examples/")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(tp_folder_library name dir)
  tp_folder_sources(srcs ${dir})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Include)
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
  set_property(TARGET ${name} PROPERTY TP_FOLDER ${dir})
  set(TP_FOLDER_LIBRARIES ${TP_FOLDER_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# libterrapos.so: every folder library, whole, behind one soname. Programs
# link either this or the static folder libraries, never both, so that each
# process has one copy of the process-wide objects.
function(tp_link_shared_library)
  add_library(terrapos SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  set(whole "")
  foreach(lib IN LISTS TP_FOLDER_LIBRARIES)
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

# Shared test support (fixtures, log capture) lives in Testing/ folders.
function(tp_folder_tests)
  find_package(GTest REQUIRED)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Testing/*.cpp)
  add_library(tp_testing STATIC ${support} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tp_testing PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tp_testing PUBLIC tp_framework GTest::gmock GTest::gtest)
  include(GoogleTest)
  foreach(lib IN LISTS TP_FOLDER_LIBRARIES)
    get_target_property(dir ${lib} TP_FOLDER)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
    list(FILTER tests EXCLUDE REGEX "/Daemon/terraposd/|/Tools/")
    if(tests)
      add_executable(${lib}_tests ${tests})
      target_link_libraries(${lib}_tests PRIVATE tp_testing ${lib} GTest::gmock_main)
      target_compile_definitions(${lib}_tests PRIVATE
        TP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TP_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "TP_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
