# Build conventions shared by every subsystem folder.

macro(kestro_setup_toolchain)
  find_program(KESTRO_CCACHE ccache)
  if(KESTRO_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KESTRO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${KESTRO_CCACHE})
  endif()
  find_program(KESTRO_MOLD mold)
  if(KESTRO_MOLD AND NOT KESTRO_FUZZ)
    add_link_options(-fuse-ld=mold)
  endif()
  add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)
  # -O2 rather than CMake's -O3: the server is bound by I/O and allocation, not loops, and -O3
  # costs about a sixth more compile time on the template-heavy translation units.
  set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow-based warnings report false positives inside the standard library's string
    # and optional code once inlining is aggressive, and a new/delete mismatch on Asio's
    # coroutine frames (which bring their own matching operators); they stay on in unoptimised
    # builds.
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo>:-Wno-restrict>
                        $<$<CONFIG:Release,RelWithDebInfo>:-Wno-stringop-overflow>
                        $<$<CONFIG:Release,RelWithDebInfo>:-Wno-array-bounds>
                        $<$<CONFIG:Release,RelWithDebInfo>:-Wno-maybe-uninitialized>
                        $<$<CONFIG:Release,RelWithDebInfo>:-Wno-mismatched-new-delete>)
  endif()
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A unity build includes each source into a combined one, so GCC takes a source's own
    # anonymous-namespace types for a header's and warns when a coroutine frame holds one.
    add_compile_options(-Wno-subobject-linkage)
  endif()
  add_compile_definitions(OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED BOOST_ALL_NO_LIB
                          BOOST_ASIO_NO_DEPRECATED)
  if(KESTRO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(KESTRO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endmacro()

macro(kestro_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json url system)
  find_package(OpenSSL 3 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(yaml-cpp REQUIRED)
  find_package(CLI11 CONFIG QUIET)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
  if(KESTRO_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(KESTRO_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

# kestro_subsystem(<name> LAYER <layer> [FRAME] DEPS <targets...> [TEST_DEPS <targets...>])
#
# LAYER is where the library stands, from the bottom up: core, vocabulary (the shared words and
# the platform: tool names, bindings, storage, caches, HTTP transport), domain (what the engine
# does, with no HTTP frame), edge (the API frame and each area's endpoints) and engine (the
# wiring). A library may use libraries of its own layer or below, and an edge library no other
# edge library but the frame (FRAME marks it): kestro_check_layers() fails the configuration
# otherwise, so the layout keeps itself. Tests may use anything (TEST_DEPS).
#
# Builds the folder's library `kestro_<name>` (alias kestro::<name>) from every .cpp file in the
# folder except these, which are sorted by suffix:
#   *_test.cpp       unit tests            -> <name>_test,       ctest label "unit"
#   *_pgtest.cpp     need PostgreSQL       -> <name>_pgtest,     ctest label "pg"
#   *_redistest.cpp  need Redis            -> <name>_redistest,  ctest label "redis"
#   *_fuzz.cpp       libFuzzer targets     -> fuzz_<file>        (KESTRO_FUZZ only)
#   *_bench.cpp      Google Benchmark      -> <name>_bench       (KESTRO_BUILD_BENCH only)
#   main.cpp         never part of the library
function(kestro_subsystem name)
  cmake_parse_arguments(K "FRAME" "LAYER" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT K_LAYER IN_LIST KESTRO_LAYERS)
    message(FATAL_ERROR "subsystem ${name}: LAYER must be one of ${KESTRO_LAYERS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRO_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY KESTRO_LAYER_${name} ${K_LAYER})
  set_property(GLOBAL PROPERTY KESTRO_FRAME_${name} ${K_FRAME})
  set_property(GLOBAL PROPERTY KESTRO_DEPS_${name} ${K_DEPS})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(unit_sources)
  set(pg_sources)
  set(redis_sources)
  set(fuzz_sources)
  set(bench_sources)
  foreach(f ${sources})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cpp$")
      list(APPEND unit_sources ${f})
    elseif(base MATCHES "_pgtest\\.cpp$")
      list(APPEND pg_sources ${f})
    elseif(base MATCHES "_redistest\\.cpp$")
      list(APPEND redis_sources ${f})
    elseif(base MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${f})
    elseif(base MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${f})
    elseif(NOT base STREQUAL "main.cpp")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  set(lib kestro_${name})
  add_library(${lib} STATIC ${lib_sources})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${K_DEPS})
  add_library(kestro::${name} ALIAS ${lib})

  if(KESTRO_BUILD_TESTS)
    foreach(kind unit pg redis)
      set(srcs ${${kind}_sources})
      if(NOT srcs)
        continue()
      endif()
      if(kind STREQUAL "unit")
        set(exe ${name}_test)
      else()
        set(exe ${name}_${kind}test)
      endif()
      add_executable(${exe} ${srcs})
      target_link_libraries(${exe} PRIVATE ${lib} ${K_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS ${kind} TIMEOUT 300)
    endforeach()
  endif()

  if(KESTRO_FUZZ)
    foreach(f ${fuzz_sources})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(fuzz_${stem} ${f})
      target_link_libraries(fuzz_${stem} PRIVATE ${lib} ${K_TEST_DEPS})
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY KESTRO_FUZZ_TARGETS fuzz_${stem})
    endforeach()
  endif()

  if(KESTRO_BUILD_BENCH AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE ${lib} ${K_TEST_DEPS} benchmark::benchmark_main)
  endif()
endfunction()

set(KESTRO_LAYERS core vocabulary domain edge engine)

# Fails the configuration on a library dependency that points up a layer, or from one edge
# library to another that is not the frame. Called once every subsystem is declared.
function(kestro_check_layers)
  get_property(subsystems GLOBAL PROPERTY KESTRO_SUBSYSTEMS)
  set(violations)
  foreach(name ${subsystems})
    get_property(layer GLOBAL PROPERTY KESTRO_LAYER_${name})
    get_property(deps GLOBAL PROPERTY KESTRO_DEPS_${name})
    list(FIND KESTRO_LAYERS ${layer} rank)
    foreach(dep ${deps})
      if(NOT dep MATCHES "^kestro::(.+)$")
        continue()
      endif()
      set(target ${CMAKE_MATCH_1})
      get_property(dep_layer GLOBAL PROPERTY KESTRO_LAYER_${target})
      get_property(dep_frame GLOBAL PROPERTY KESTRO_FRAME_${target})
      list(FIND KESTRO_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        list(APPEND violations "${name} (${layer}) uses ${target} (${dep_layer}), a layer above it")
      elseif(layer STREQUAL "edge" AND dep_layer STREQUAL "edge" AND NOT dep_frame)
        list(APPEND violations "${name} uses ${target}: edge libraries do not use each other")
      endif()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "library layers:\n  ${text}")
  endif()
endfunction()
