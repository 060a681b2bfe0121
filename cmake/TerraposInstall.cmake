# Install rules of everything but the service units (Daemon/terraposd/systemd
# installs its own): the library with its public headers, the pkg-config and
# CMake packages, the daemon and the tool, the data directory, the manuals,
# the bash completion, and the `docs` target.
#
# Relocation: the programs link the static libraries, the library needs only
# system libraries, the pkg-config file and the CMake package find the prefix
# relative to their own place, and the library finds its data relative to
# itself (Shared/Foundation/TPDataDirectory.h). An installed tree therefore
# works from any prefix, and nothing installed names a build path.
include(CMakePackageConfigHelpers)

set(TP_DATA_SUBDIR ${CMAKE_INSTALL_DATADIR}/terrapos)
set(TP_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/terrapos)

# Where the library looks for its data, relative to the library itself and to
# the executables, plus the configured prefix as the last resort.
file(RELATIVE_PATH _tp_lib_to_data ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_DATADIR}/terrapos)
file(RELATIVE_PATH _tp_bin_to_data ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/terrapos)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/Shared/Foundation/TPDataDirectory.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TP_INSTALL_DATADIR="${CMAKE_INSTALL_FULL_DATADIR}/terrapos"
  TP_LIBDIR_TO_DATADIR="${_tp_lib_to_data}"
  TP_BINDIR_TO_DATADIR="${_tp_bin_to_data}")

# ---- The build tree's data directory -------------------------------------
# <build>/data holds what the build produces (the gazetteer, and the sample
# scenarios copied here); <build>/share/terrapos points at it, so that
# <build>/bin/terrapos finds its data the same way an installed one does.
add_custom_target(tp_data_directory ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/data ${CMAKE_BINARY_DIR}/share
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Data/SimulationScenarios
          ${CMAKE_BINARY_DIR}/data/SimulationScenarios
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../data ${CMAKE_BINARY_DIR}/share/terrapos
  COMMENT "Staging the data directory"
  VERBATIM)

# ---- Library and public headers ------------------------------------------
target_compile_features(terrapos INTERFACE cxx_std_20)
install(TARGETS terrapos EXPORT TerraposTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${TP_INCLUDE_SUBDIR})
# The framework bundle beside the library carries the version the log
# header reports.
install(FILES ${CMAKE_BINARY_DIR}/Terrapos.framework/Info.plist
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/Terrapos.framework)

# The two public headers and every header they include, found by following
# the quoted includes from the roots; the tree's layout is kept under
# include/terrapos, so the headers include each other unchanged.
function(tp_public_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    get_filename_component(here ${header} DIRECTORY)
    file(STRINGS ${CMAKE_SOURCE_DIR}/${header} lines REGEX "^#include [\"<]")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#include \"([^\"]+)\"")
        set(inc ${CMAKE_MATCH_1})
      elseif(line MATCHES "^#include <(terrapos/[^>]+)>")
        set(inc Include/${CMAKE_MATCH_1})
      else()
        continue()
      endif()
      if(EXISTS ${CMAKE_SOURCE_DIR}/${here}/${inc})
        set(local ${here}/${inc})
        cmake_path(NORMAL_PATH local)
        list(APPEND todo ${local})
      elseif(EXISTS ${CMAKE_SOURCE_DIR}/${inc})
        list(APPEND todo ${inc})
      else()
        message(FATAL_ERROR "${header} includes ${inc}, which is not in the tree")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
set(_tp_public_roots Include/terrapos/terrapos.h Include/terrapos/Terrapos.h)
tp_public_header_closure(_tp_headers ${_tp_public_roots})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tp_headers})
foreach(header IN LISTS _tp_headers)
  if(header MATCHES "^Include/terrapos/(.*)$")
    get_filename_component(sub ${CMAKE_MATCH_1} DIRECTORY)
  else()
    get_filename_component(sub ${header} DIRECTORY)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${TP_INCLUDE_SUBDIR}/${sub})
endforeach()

# ---- pkg-config and CMake packages ---------------------------------------
file(RELATIVE_PATH _tp_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _tp_pc_to_prefix "${_tp_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/terrapos.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/terrapos.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/terrapos.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(TP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Terrapos)
install(EXPORT TerraposTargets NAMESPACE Terrapos:: DESTINATION ${TP_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TerraposConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake-package/TerraposConfig.cmake
  INSTALL_DESTINATION ${TP_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake-package/TerraposConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake-package/TerraposConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake-package/TerraposConfigVersion.cmake
  DESTINATION ${TP_CMAKE_PACKAGE_DIR})

# ---- Programs ------------------------------------------------------------
if(TARGET terraposd)
  install(TARGETS terraposd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET terrapos_tool)
  install(TARGETS terrapos_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- Data ----------------------------------------------------------------
# Everything the build's data directory holds (the gazetteer, the sample
# scenarios and whatever else the data build adds), and the sample tracks.
install(DIRECTORY ${CMAKE_BINARY_DIR}/data/ DESTINATION ${TP_DATA_SUBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/Daemon/Sources/samples/park-loop.gpx
              ${CMAKE_SOURCE_DIR}/Daemon/Sources/samples/park-loop.nmea
  DESTINATION ${TP_DATA_SUBDIR}/tracks)

# ---- Manuals, completion, examples ---------------------------------------
file(GLOB _tp_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Documentation/man/*.[1-9])
foreach(page IN LISTS _tp_man_pages)
  string(REGEX MATCH "[1-9]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/Documentation/completion/terrapos
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN "payload_roundtrip" EXCLUDE)

# ---- API documentation ---------------------------------------------------
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_PROJECT_NAME Terrapos)
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
  set(DOXYGEN_EXTRACT_ALL YES)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
  set(DOXYGEN_STRIP_FROM_PATH ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Include)
  set(_tp_doc_inputs "")
  foreach(header IN LISTS _tp_headers)
    list(APPEND _tp_doc_inputs ${CMAKE_SOURCE_DIR}/${header})
  endforeach()
  doxygen_add_docs(docs ${_tp_doc_inputs} COMMENT "API documentation of the public headers")
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed: no API documentation built"
    VERBATIM)
endif()

# ---- The installed tree, tested as an application developer uses it ------
if(TERRAPOS_TESTS)
  set(_tp_example_flags "")
  if(TERRAPOS_SANITIZE)
    set(_tp_example_flags "-fsanitize=${TERRAPOS_SANITIZE}")
  endif()
  add_test(NAME sdk_install_and_examples
    COMMAND ${CMAKE_SOURCE_DIR}/Tests/Install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${_tp_example_flags}")
  set_tests_properties(sdk_install_and_examples PROPERTIES TIMEOUT 900)
endif()
