# klv_module(<name> [DESKTOP] SOURCES ... DEPS ...): one static library per source folder, named
# klv_<name>. DEPS are the modules (or external targets) it may use; they must lie below it in the
# module map of docs/ARCHITECTURE.md, so that the graph stays acyclic.
#
# A DESKTOP module is one that needs GTK/WebKitGTK, or a library only the desktop role loads (or a
# module that does): it goes into the window module that only the desktop role loads
# (src/app/desktop), so it is built position-independent. The window module links the DESKTOP
# archives by file, so their own external DEPS do not follow: add those to its link line too.
# Every other module is a core module: the executable holds all of them whole, so that the window
# module finds every symbol it needs in the executable instead of carrying copies of its own.
function(klv_module name)
    cmake_parse_arguments(ARG "DESKTOP" "" "SOURCES;DEPS" ${ARGN})
    add_library(klv_${name} STATIC ${ARG_SOURCES})
    target_include_directories(klv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(klv_${name} PUBLIC ${ARG_DEPS} PRIVATE klv_options)
    if(ARG_DESKTOP)
        set_target_properties(klv_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        set_property(GLOBAL APPEND PROPERTY KLV_DESKTOP_MODULES klv_${name})
    else()
        set_property(GLOBAL APPEND PROPERTY KLV_CORE_MODULES klv_${name})
    endif()
endfunction()

# klv_test(<name> [NETNS] [RUN_IN <script>] SOURCES ... DEPS ... [LABELS ...]): one GoogleTest
# executable whose cases become ctest tests of their own, so that ctest --parallel spreads them
# over the cores. NETNS runs the executable (its listing and every case) in a network namespace of
# its own with only lo up (tests/support/netns_run.sh; needs root); RUN_IN runs it through another
# such wrapper script. Each executable runs with a home folder of its own (tests/support/
# private_home.cpp), so each case does.
function(klv_test name)
    cmake_parse_arguments(ARG "NETNS" "RUN_IN" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_NETNS)
        set_target_properties(${name} PROPERTIES
            CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/netns_run.sh)
    elseif(ARG_RUN_IN)
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_RUN_IN})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} klv_test_support klv_test_home GTest::gmock
                                          GTest::gtest_main klv_options)
    set(props TIMEOUT 300)
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# klv_fuzz(<name> SOURCES ... DEPS ... [CORPUS <dir>...]): a libFuzzer target klv_fuzz_<name>
# whose sources define LLVMFuzzerTestOneInput, with the given folders as its seed corpus.
# - With KLV_FUZZ (a clang build) it links libFuzzer, lands in <build>/fuzz/ and is listed in
#   <build>/fuzz/targets.txt ("<executable> <corpus dir>..." per line), which scripts/test reads to
#   run each target for a bounded time.
# - Otherwise, when tests are built, the same sources link a small driver that runs every seed
#   once: the ctest test fuzz.<name>.seeds, so the ordinary sanitizer build replays the corpus.
function(klv_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
    set(target klv_fuzz_${name})
    if(KLV_FUZZ)
        add_executable(${target} ${ARG_SOURCES})
        target_link_libraries(${target} PRIVATE ${ARG_DEPS} klv_options)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
        set_property(GLOBAL APPEND PROPERTY KLV_FUZZ_TARGETS ${target})
        list(JOIN ARG_CORPUS " " corpus)
        file(APPEND ${PROJECT_BINARY_DIR}/fuzz/targets.txt "${PROJECT_BINARY_DIR}/fuzz/${target} ${corpus}\n")
    elseif(KLV_BUILD_TESTS)
        add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
        target_link_libraries(${target} PRIVATE ${ARG_DEPS} klv_options)
        add_test(NAME fuzz.${name}.seeds COMMAND ${target} ${ARG_CORPUS})
    endif()
endfunction()

# klv_system_library(<name> <target> <library file>): for a system library that the code opens on
# first use (base/system_library.hpp) instead of linking it, so that no role pays for loading it
# at its start. Makes the interface target Headers::<name> with <target>'s include folders and
# definitions only, and the definition KLV_<NAME>_SONAME: the SONAME of <library file> (the name
# the dynamic loader would have found it by), so the code opens the very library it was built
# against.
function(klv_system_library name target file)
    get_filename_component(real "${file}" REALPATH)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${real}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
    if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
        message(FATAL_ERROR "cannot read the SONAME of ${file}")
    endif()
    string(TOUPPER "${name}" upper)
    add_library(headers_${name} INTERFACE)
    add_library(Headers::${name} ALIAS headers_${name})
    # Read here: an imported target is seen only in the folder that found it.
    foreach(prop INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS)
        get_target_property(value ${target} INTERFACE_${prop})
        if(NOT value)
            set(value "")
        endif()
        set(${prop} "${value}")
    endforeach()
    target_include_directories(headers_${name} SYSTEM INTERFACE ${INCLUDE_DIRECTORIES})
    target_compile_options(headers_${name} INTERFACE ${COMPILE_OPTIONS})
    target_compile_definitions(headers_${name} INTERFACE ${COMPILE_DEFINITIONS}
        KLV_${upper}_SONAME="${CMAKE_MATCH_1}")
endfunction()
