# kivro_add_test(<name> [CORE] [BOTH_STORES] SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>]
#                [TIMEOUT <s>])
#
# Builds one Qt Test program and registers it with CTest. Every test runs with the
# offscreen platform, a fixed locale and a temporary data folder of its own. A CORE test gets only the
# helpers that link no widgets. A BOTH_STORES test runs once more, as <name>_pg, on the same program: its
# data folders then name a database on the run's throw-away PostgreSQL cluster (KIVRO_TEST_SERVER=ON).
function(kivro_add_test name)
    cmake_parse_arguments(ARG "CORE;BOTH_STORES" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_CORE)
        target_link_libraries(${name} PRIVATE kivro_options kivro_coretestsupport Qt6::Test ${ARG_LIBS})
    else()
        target_link_libraries(${name} PRIVATE kivro_options kivro_testsupport Qt6::Test ${ARG_LIBS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set(home ${CMAKE_CURRENT_BINARY_DIR}/${name}.home)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;TZ=UTC;KIVRO_HOME=${home};KIVRO_BIN_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
    if(ARG_BOTH_STORES AND KIVRO_TEST_SERVER)
        add_test(NAME ${name}_pg COMMAND ${name})
        set_tests_properties(${name}_pg PROPERTIES
            TIMEOUT ${ARG_TIMEOUT}
            FIXTURES_REQUIRED pg_cluster
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;TZ=UTC;KIVRO_HOME=${home}_pg;KIVRO_BIN_DIR=${CMAKE_BINARY_DIR};KIVRO_TEST_STORE=postgresql;KIVRO_TEST_PGHOST=${KIVRO_TEST_PGHOST};${ARG_ENV}")
    endif()
endfunction()
