# One static library per folder: every .cpp in the folder except tests (*_test.cpp), fuzz
# targets (*_fuzz.cpp) and benchmarks. The folder's *_test.cpp files link into one test
# executable, <name>_tests: one link (and one test discovery) per folder instead of one per file
# keeps the build short. Each file is still an object library of its own, <name>_<file base>
# (e.g. server_upload_server_test), so a folder can give one file its own libraries, definitions
# or dependencies with target_link_libraries / target_compile_definitions / add_dependencies on
# that name. Each test is registered with CTest under its own "Suite.Test" name. Each *_fuzz.cpp
# becomes a replay executable run over the folder's fuzz/<name>/ corpus (and a libFuzzer binary
# with VELMO_FUZZ). EXCLUDE names sources that a separate target of the folder builds instead.
#
#   velmo_module(NAME foundation DEPS Threads::Threads ... TEST_DEPS ... EXCLUDE a.cpp)
# The corpus runner of every fuzz replay executable, compiled once.
add_library(velmo_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

# GoogleTest, gmock and the standard headers the tests use, parsed once and shared by every
# test file (each test file's flags match this target's: the same warnings, GoogleTest's
# definitions, position-independent code).
add_library(velmo_gtest_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(velmo_gtest_pch PRIVATE GTest::gmock GTest::gtest)
target_compile_options(velmo_gtest_pch PRIVATE ${VELMO_WARNINGS} ${VELMO_TEST_OPTIMIZE})
target_precompile_headers(velmo_gtest_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <thread> <vector>)

function(velmo_module)
    cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;INCLUDES;EXCLUDE" ${ARGN})
    set(target velmo_${M_NAME})
    file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(lib_sources "")
    set(test_sources "")
    set(fuzz_sources "")
    foreach(src ${all_sources})
        get_filename_component(src_name ${src} NAME)
        if(src_name IN_LIST M_EXCLUDE)
            continue()
        endif()
        if(src MATCHES "_test\\.cpp$")
            list(APPEND test_sources ${src})
        elseif(src MATCHES "_fuzz\\.cpp$")
            list(APPEND fuzz_sources ${src})
        else()
            list(APPEND lib_sources ${src})
        endif()
    endforeach()

    if(lib_sources)
        add_library(${target} STATIC ${lib_sources})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${M_INCLUDES})
        target_link_libraries(${target} PUBLIC ${M_DEPS})
        target_compile_options(${target} PRIVATE ${VELMO_WARNINGS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${M_INCLUDES})
        target_link_libraries(${target} INTERFACE ${M_DEPS})
    endif()

    if(test_sources)
        set(exe ${M_NAME}_tests)
        add_executable(${exe})
        foreach(src ${test_sources})
            get_filename_component(base ${src} NAME_WE)
            set(part ${M_NAME}_${base})
            add_library(${part} OBJECT ${src})
            target_link_libraries(${part} PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest)
            target_compile_options(${part} PRIVATE ${VELMO_WARNINGS} ${VELMO_TEST_OPTIMIZE})
            target_precompile_headers(${part} REUSE_FROM velmo_gtest_pch)
            target_link_libraries(${exe} PRIVATE ${part})
        endforeach()
        target_link_libraries(${exe} PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${exe}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            PROPERTIES ENVIRONMENT "TZ=UTC"
            DISCOVERY_TIMEOUT 60)
    endif()

    foreach(src ${fuzz_sources})
        get_filename_component(base ${src} NAME_WE)
        string(REGEX REPLACE "_fuzz$" "" corpus ${base})
        set(exe ${M_NAME}_${base}_replay)
        add_executable(${exe} ${src})
        target_link_libraries(${exe} PRIVATE ${target} velmo_fuzz_replay_main)
        add_test(NAME ${exe}
                 COMMAND ${exe} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus})
        if(VELMO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            add_executable(${M_NAME}_${base} ${src})
            target_compile_options(${M_NAME}_${base} PRIVATE -fsanitize=fuzzer)
            target_link_options(${M_NAME}_${base} PRIVATE -fsanitize=fuzzer)
            target_link_libraries(${M_NAME}_${base} PRIVATE ${target})
        endif()
    endforeach()
endfunction()

# Runs the named functions of a Qt test again in zones with an offset and daylight saving, with
# the test's environment otherwise: under the default TZ=UTC a missing conversion goes unseen.
#
#   velmo_zone_tests(pages_restore_page_test restorePointsShowLocalTime)
function(velmo_zone_tests test)
    get_test_property(${test} ENVIRONMENT environment)
    foreach(zone Europe/Berlin Asia/Tokyo)
        string(REPLACE "/" "_" tag ${zone})
        set(zoned ${environment})
        list(TRANSFORM zoned REPLACE "^TZ=.*" "TZ=${zone}")
        add_test(NAME ${test}_${tag} COMMAND ${test} ${ARGN})
        set_tests_properties(${test}_${tag} PROPERTIES ENVIRONMENT "${zoned}" TIMEOUT 120)
    endforeach()
endfunction()
