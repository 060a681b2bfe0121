# Allocation-fault builds of every fuzz target (included by Fuzz/CMakeLists.txt
# with its list `targets`). Each target source is compiled again behind
# TPFuzzOOMTarget.h under the name TPFuzzTargetOneInput, so the target files
# stay as they are:
#   oom_replay_<name>  always; CTest fails each allocation of the first seeds
#                      in turn and replays Fuzz/regressions-oom/<name>/
#   oom_<name>         with TERRAPOS_FUZZ: libFuzzer over (k, input) pairs
# Sanitized builds run each allocation about ten times slower: a smaller
# default keeps their replays to tens of seconds on a two-core machine.
if(TERRAPOS_SANITIZE)
  set(_tp_fuzz_oom_default_budget 3000000)
else()
  set(_tp_fuzz_oom_default_budget 12000000)
endif()
set(TP_FUZZ_OOM_BUDGET ${_tp_fuzz_oom_default_budget} CACHE STRING
    "Allocations each oom replay test may make failing every allocation of its smallest seeds")
# Targets whose oom replay still finds faults that wait for a fix in the code
# they decode with; their tests are registered disabled until it lands (take
# a name out once its replay passes).
set(TP_FUZZ_OOM_PENDING "")

add_library(tp_fuzz_oom OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/TPFuzzOOM.cpp)
target_link_libraries(tp_fuzz_oom PUBLIC PkgConfig::LIBXML2)
target_include_directories(tp_fuzz_oom PUBLIC ${CMAKE_SOURCE_DIR})

foreach(src IN LISTS targets)
  get_filename_component(name ${src} NAME_WE)
  set(wrapped ${CMAKE_CURRENT_BINARY_DIR}/oom/${name}.cpp)
  file(CONFIGURE OUTPUT ${wrapped} CONTENT
       "#include \"Fuzz/TPFuzzOOMTarget.h\"\n#define LLVMFuzzerTestOneInput TPFuzzTargetOneInput\n#include \"Fuzz/${name}.cpp\"\n")
  add_executable(oom_replay_${name} ${wrapped} TPFuzzOOMReplayMain.cpp)
  target_link_libraries(oom_replay_${name} PRIVATE tp_fuzz_oom)
  tp_layer_link(oom_replay_${name} tp_fuzz)
  add_test(NAME ${name}_oom
           COMMAND oom_replay_${name} --budget ${TP_FUZZ_OOM_BUDGET}
                   --seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
                   --inputs ${CMAKE_CURRENT_SOURCE_DIR}/regressions-oom/${name})
  # Under ASan, the system libxml2's own leaks on its failure paths.
  set_tests_properties(${name}_oom PROPERTIES ENVIRONMENT
                       "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/TPFuzzOOM.lsan-suppressions")
  if(name IN_LIST TP_FUZZ_OOM_PENDING)
    set_tests_properties(${name}_oom PROPERTIES DISABLED TRUE)
  endif()
  if(TERRAPOS_FUZZ)
    add_executable(oom_${name} ${wrapped} TPFuzzOOMEntry.cpp)
    target_compile_options(oom_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(oom_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(oom_${name} PRIVATE tp_fuzz_oom)
    tp_layer_link(oom_${name} tp_fuzz)
  endif()
endforeach()
