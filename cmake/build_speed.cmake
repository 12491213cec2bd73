# Build-time savings that change nothing about what is built or tested: a faster linker
# and headers precompiled once for the many test programs. Included twice by the top-level
# CMakeLists.txt: wrenbox_build_speed_flags() before any target exists, and
# wrenbox_share_test_headers() after every folder has declared its targets.

include(CheckLinkerFlag)

# Every test program links the whole library stack (gRPC, protobuf, GMime, SQLite...), so
# linking dominates once compiling is shared; mold (or lld) links it several times faster
# than the default linker. Falls back silently when neither is installed.
function(wrenbox_build_speed_flags)
  option(WRENBOX_FAST_LINKER "Link with mold or lld when the compiler accepts it" ON)
  if(NOT WRENBOX_FAST_LINKER)
    return()
  endif()
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} WRENBOX_LINKER_${linker})
    if(WRENBOX_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linking with ${linker}")
      return()
    endif()
  endforeach()
endfunction()

# Every target declared in a folder and the folders below it.
function(wrenbox_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    wrenbox_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Test programs each compile the same large headers (GoogleTest and GoogleMock, and outside
# core the gRPC and protobuf headers) from scratch. Two donor targets precompile them once
# and every test target that links GoogleTest reuses one of them. The donors carry the same
# usage requirements as the tests, so the compiler accepts their precompiled headers; core's
# tests get the smaller set, since loading gRPC's headers would cost them more than it saves.
function(wrenbox_share_test_headers)
  option(WRENBOX_PRECOMPILED_HEADERS "Precompile the headers the test programs share" ON)
  if(NOT WRENBOX_PRECOMPILED_HEADERS OR NOT WRENBOX_BUILD_TESTS OR NOT TARGET wrenbox_core)
    return()
  endif()
  set(common_headers
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
    <unordered_map> <variant> <vector>
    <fmt/format.h> <gtest/gtest.h> <gmock/gmock.h>)
  set(empty_source ${CMAKE_BINARY_DIR}/wrenbox_pch_donor.cc)
  file(CONFIGURE OUTPUT ${empty_source} CONTENT "// Only the precompiled headers matter.\n")

  add_library(wrenbox_test_pch OBJECT ${empty_source})
  target_link_libraries(wrenbox_test_pch PRIVATE wrenbox_core GTest::gtest GTest::gmock)
  target_precompile_headers(wrenbox_test_pch PRIVATE ${common_headers})

  set(rpc_donor "")
  if(TARGET wrenbox_proto)
    set(rpc_donor wrenbox_rpc_test_pch)
    add_library(wrenbox_rpc_test_pch OBJECT ${empty_source})
    target_link_libraries(wrenbox_rpc_test_pch PRIVATE wrenbox_proto wrenbox_core GTest::gtest GTest::gmock)
    target_precompile_headers(wrenbox_rpc_test_pch PRIVATE ${common_headers}
      <google/protobuf/message.h> <grpcpp/grpcpp.h> <grpcpp/generic/generic_stub.h>
      <nlohmann/json.hpp>)
  endif()

  wrenbox_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR NOT links MATCHES "GTest::")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(rpc_donor AND NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/core(/|$)")
      target_precompile_headers(${target} REUSE_FROM ${rpc_donor})
    else()
      target_precompile_headers(${target} REUSE_FROM wrenbox_test_pch)
    endif()
  endforeach()
endfunction()
