# qv_module(<name> DEPS <targets...> TEST_DEPS <targets...>)
# Builds src/<name>/*.cpp (without *_test.cpp) as the static library qv_<name>, and the
# *_test.cpp files beside it as one unit-test executable labelled "unit".
function(qv_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS} PRIVATE qv_warnings)
  if(QV_BUILD_TESTS AND tests)
    add_executable(qv_${name}_test ${tests})
    target_include_directories(qv_${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(qv_${name}_test PRIVATE qv_${name} ${M_TEST_DEPS} qv_warnings
      GTest::gmock GTest::gtest_main)
    gtest_discover_tests(qv_${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  endif()
endfunction()

# qv_test_tier(<label>): every *_test.cpp in the current directory becomes its own executable
# linked against the whole program, labelled <label>.
function(qv_test_tier label)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(target ${label}_${stem})
    add_executable(${target} ${t})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE qv_cli qv_test_support qv_warnings GTest::gmock GTest::gtest_main)
    add_dependencies(${target} qv)
    if(label STREQUAL "system")
      # A system program brings its stack up once for all of its cases, so it runs as one test:
      # one process, one stack. System programs share one engine and the one stack it can run,
      # so never two at a time.
      add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
      set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 1800
        RESOURCE_LOCK qv_stack)
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label} TIMEOUT 900)
    endif()
  endforeach()
endfunction()
