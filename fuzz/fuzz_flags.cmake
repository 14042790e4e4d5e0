# Compiler flags of the libFuzzer build (QUENLO_FUZZ=ON), applied to every library so that the
# code under test reports coverage and runs under AddressSanitizer and UBSan. Only the fuzz
# targets link libFuzzer itself (fuzz/CMakeLists.txt); the rest of the tree is configured but
# never built in this directory.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QUENLO_FUZZ needs clang 16 or later (libFuzzer), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}; see scripts/setup-fuzz.sh")
endif()

include(${PROJECT_SOURCE_DIR}/cmake/ClangStdExpected.cmake)

# Any sanitizer report ends the run, so the fuzzer records the input as a finding.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
