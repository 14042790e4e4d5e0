# libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L. Clang 16 implements
# everything <expected> uses but still reports 201907L, so without this the code does not
# compile at all with Clang. Redefining a predefined macro needs the warning silenced.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined>")
