# One INTERFACE target carries the project's warnings and sanitizer flags; every
# target of ours links it so the flags stay in one place.
add_library(pellora_options INTERFACE)
target_compile_options(pellora_options INTERFACE -Wall -Wextra -Wpedantic)
if(PELLORA_WERROR)
  target_compile_options(pellora_options INTERFACE -Werror)
endif()
if(PELLORA_SANITIZE)
  target_compile_options(pellora_options INTERFACE -fsanitize=${PELLORA_SANITIZE} -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(pellora_options INTERFACE -fsanitize=${PELLORA_SANITIZE})
endif()
find_package(Threads REQUIRED)
target_link_libraries(pellora_options INTERFACE Threads::Threads)

# pellora_glob_sources(<var> <dir> [EXCLUDE names...]): the .cpp files of one folder, so a new
# file joins its library without touching CMake.
function(pellora_glob_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(name IN LISTS ARG_EXCLUDE)
    list(FILTER files EXCLUDE REGEX "/${name}$")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# pellora_library(<name> <dir> [EXCLUDE files...]): one static library of the folder's .cpp
# files, or an interface library while the folder holds headers only.
function(pellora_library name dir)
  pellora_glob_sources(srcs ${dir} ${ARGN})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC pellora_options)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE pellora_options)
  endif()
endfunction()

# Link dependencies without caring whether the library is static or header-only yet.
function(pellora_link name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# Discovery writes its properties out as plain words (a second label would be lost), so further
# properties go on the tests it found, from a script ctest reads after it.
function(pellora_set_discovered target property value)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${script} "if(DEFINED ${target}_TESTS)\n"
                       "  set_tests_properties(\${${target}_TESTS} PROPERTIES ${property} \"${value}\")\n"
                       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# pellora_tests(<dir> LIBS ...): every *_test.cpp under <dir> (its sub-folders mirror the code's
# folders) becomes its own GoogleTest program named after <dir>, so the suite runs in parallel and
# a new test file needs no CMake change.
function(pellora_tests dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;ENV" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WE)
    get_filename_component(folder ${dir} NAME)
    set(target ${folder}_${stem})
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pellora_options)
    if("${ARG_LIBS}" MATCHES "Qt6::")
      # Test files may declare QObject helpers of their own.
      set_target_properties(${target} PROPERTIES AUTOMOC ON)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 300 ENVIRONMENT "${ARG_ENV}")
    # A file named *_integration_test.cpp runs real outside programs: it also carries the label
    # "integration" (ctest -L integration picks it, -LE leaves it out). A file named
    # *_load_test.cpp floods the machine on purpose (a thousand streams): its tests run alone, so
    # neither they nor the tests beside them starve on a two-core machine.
    if(stem MATCHES "_integration_test$")
      pellora_set_discovered(${target} LABELS "${ARG_LABEL};integration")
    elseif(stem MATCHES "_load_test$")
      pellora_set_discovered(${target} RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
