# One static library per folder: every .cpp in the folder except tests (*_test.cpp), fuzz
# targets (*_fuzz.cpp) and benchmarks. The folder's *_test.cpp files link into one test
# executable, <name>_tests: one link (and one test discovery) per folder instead of one per file
# keeps the build short. Each file is still an object library of its own, <name>_<file base>
# (e.g. server_upload_server_test), so a folder can give one file its own libraries, definitions
# or dependencies with target_link_libraries / target_compile_definitions / add_dependencies on
# that name (the files are then compiled in batches, see velmo_batch_test_files). Each test is
# registered with CTest under its own "Suite.Test" name. Each *_fuzz.cpp
# becomes a replay executable run over the folder's fuzz/<name>/ corpus (and a libFuzzer binary
# with VELMO_FUZZ). EXCLUDE names sources that a separate target of the folder builds instead.
#
# TEST_TIMEOUT gives the folder's tests a time-out of their own in place of the test command's.
#
#   velmo_module(NAME foundation DEPS Threads::Threads ... TEST_DEPS ... EXCLUDE a.cpp)
# The corpus runner of every fuzz replay executable, compiled once. Fuzz sources get the
# project's warnings like any other of its code.
add_library(velmo_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
target_compile_options(velmo_fuzz_replay_main PRIVATE ${VELMO_WARNINGS})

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
    cmake_parse_arguments(M "" "NAME;TEST_TIMEOUT" "DEPS;TEST_DEPS;INCLUDES;EXCLUDE" ${ARGN})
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
        # Built in batches of files: most of each file's compile time goes to the same headers.
        # A file whose file-local names clash with another's gets SKIP_UNITY_BUILD_INCLUSION.
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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
        set(parts "")
        add_executable(${exe})
        foreach(src ${test_sources})
            get_filename_component(base ${src} NAME_WE)
            set(part ${M_NAME}_${base})
            add_library(${part} OBJECT ${src})
            target_link_libraries(${part} PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest)
            target_compile_options(${part} PRIVATE ${VELMO_WARNINGS} ${VELMO_TEST_OPTIMIZE})
            target_precompile_headers(${part} REUSE_FROM velmo_gtest_pch)
            target_link_libraries(${exe} PRIVATE ${part})
            list(APPEND parts ${part})
        endforeach()
        target_link_libraries(${exe} PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
        set_property(TARGET ${exe} PROPERTY VELMO_TEST_PARTS ${parts})
        # Batched once the folder has given its files their own settings.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL velmo_batch_test_files ${exe})")
        set(tsan_options "")
        if(VELMO_SANITIZE STREQUAL "thread")
            # Added to the caller's own options (the separator is the tool's own).
            set(tsan_options ENVIRONMENT_MODIFICATION
                "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
        endif()
        set(timeout_option "")
        if(M_TEST_TIMEOUT)
            set(timeout_option TIMEOUT ${M_TEST_TIMEOUT})
        endif()
        gtest_discover_tests(${exe}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            PROPERTIES ENVIRONMENT "TZ=UTC" ${tsan_options} ${timeout_option}
            DISCOVERY_TIMEOUT 60)
    endif()

    foreach(src ${fuzz_sources})
        get_filename_component(base ${src} NAME_WE)
        string(REGEX REPLACE "_fuzz$" "" corpus ${base})
        set(exe ${M_NAME}_${base}_replay)
        add_executable(${exe} ${src})
        target_compile_options(${exe} PRIVATE ${VELMO_WARNINGS})
        target_link_libraries(${exe} PRIVATE ${target} velmo_fuzz_replay_main)
        add_test(NAME ${exe}
                 COMMAND ${exe} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${corpus})
        if(VELMO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            add_executable(${M_NAME}_${base} ${src})
            target_compile_options(${M_NAME}_${base} PRIVATE ${VELMO_WARNINGS} -fsanitize=fuzzer)
            target_link_options(${M_NAME}_${base} PRIVATE -fsanitize=fuzzer)
            target_link_libraries(${M_NAME}_${base} PRIVATE ${target})
        endif()
    endforeach()
endfunction()

# Compiles a test program's files in batches of up to eight: a batch file includes the files
# and is compiled with their settings, and each file's own object library keeps its settings and
# links but compiles nothing itself. Only files whose settings (definitions, options, include
# folders, libraries, dependencies) are equal share a batch, so a file given its own definition
# is batched with the files given the same, or alone. A file whose file-local names clash with
# another's is named in VELMO_UNBATCHED_TESTS (a list of file names) before velmo_module.
function(velmo_batch_test_files exe)
    get_target_property(parts ${exe} VELMO_TEST_PARTS)
    set(keys "")
    foreach(part ${parts})
        get_target_property(src ${part} SOURCES)
        get_filename_component(src_name ${src} NAME)
        if(src_name IN_LIST VELMO_UNBATCHED_TESTS)
            continue()
        endif()
        set(signature "")
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES
                         LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES PRECOMPILE_HEADERS_REUSE_FROM)
            get_target_property(value ${part} ${property})
            string(APPEND signature "${property}=${value}\n")
        endforeach()
        string(MD5 key "${signature}")
        if(NOT key IN_LIST keys)
            list(APPEND keys ${key})
            set(group_${key} "")
        endif()
        list(APPEND group_${key} ${part})
    endforeach()

    set(batch_number 0)
    set(batch_files "")
    foreach(key ${keys})
        list(LENGTH group_${key} count)
        if(count LESS 2)
            continue()
        endif()
        set(index 0)
        while(index LESS count)
            math(EXPR batch_number "${batch_number} + 1")
            set(batch ${exe}_batch${batch_number})
            list(SUBLIST group_${key} ${index} 8 members)
            math(EXPR index "${index} + 8")
            set(content "")
            foreach(part ${members})
                get_target_property(src ${part} SOURCES)
                string(APPEND content "#include \"${src}\"\n")
                set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
            endforeach()
            set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/${batch}.cpp)
            file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}")
            list(APPEND batch_files ${batch_file})
            add_library(${batch} OBJECT ${batch_file})
            list(GET members 0 first)
            foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                             INCLUDE_DIRECTORIES LINK_LIBRARIES)
                get_target_property(value ${first} ${property})
                if(value)
                    set_property(TARGET ${batch} PROPERTY ${property} "${value}")
                endif()
            endforeach()
            target_precompile_headers(${batch} REUSE_FROM velmo_gtest_pch)
            get_target_property(dependencies ${first} MANUALLY_ADDED_DEPENDENCIES)
            if(dependencies)
                add_dependencies(${batch} ${dependencies})
            endif()
            target_link_libraries(${exe} PRIVATE ${batch})
        endwhile()
    endforeach()
    # Batches of an earlier configuration that no target compiles any more.
    file(GLOB old_batch_files ${CMAKE_CURRENT_BINARY_DIR}/${exe}_batch*.cpp)
    foreach(old_file ${old_batch_files})
        if(NOT old_file IN_LIST batch_files)
            file(REMOVE ${old_file})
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

# Runs a Qt test (or the named functions of it) again at display scale 2, as a high-density
# screen shows the windows, with the test's environment otherwise; pictures it saves there carry
# "_x2" in their names.
#
#   velmo_scale_tests(pages_pages_screenshot_test)
function(velmo_scale_tests test)
    get_test_property(${test} ENVIRONMENT environment)
    get_test_property(${test} TIMEOUT timeout)
    list(APPEND environment "QT_SCALE_FACTOR=2")
    add_test(NAME ${test}_scale2 COMMAND ${test} ${ARGN})
    set_tests_properties(${test}_scale2 PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${timeout})
endfunction()

# A Qt test program is one file that includes its own "<name>.moc": moc runs on that file
# directly instead of through the automatic moc step, which costs every program a CMake run,
# a scan and a compile of its own.
#
#   velmo_moc_test_file(shell_login_test login_test.cpp)
function(velmo_moc_test_file target src)
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(src ${src} ABSOLUTE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_moc)
    set(out ${dir}/${base}.moc)
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(OUTPUT ${out}
        COMMAND Qt6::moc -i "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
                ${src} -o ${out}
        DEPENDS ${src}
        VERBATIM COMMAND_EXPAND_LISTS)
    set_source_files_properties(${out} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${out})
    target_include_directories(${target} PRIVATE ${dir})
endfunction()
