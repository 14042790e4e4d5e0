# Compiler flags of the libFuzzer build (QUENLO_FUZZ=ON), applied to every library so that the
# code under test reports coverage and runs under AddressSanitizer and UBSan. Only the fuzz
# targets link libFuzzer itself (fuzz/CMakeLists.txt); the rest of the tree is configured but
# never built in this directory.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QUENLO_FUZZ needs clang 16 or later (libFuzzer), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}; see scripts/setup-fuzz.sh")
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L. Clang 16 implements
# everything <expected> uses but still reports 201907L, so without this the code does not
# compile at all. Redefining a predefined macro needs the warning silenced.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined>")

# Any sanitizer report ends the run, so the fuzzer records the input as a finding.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
