# Warnings every target of ours compiles with; third-party headers come in as SYSTEM.
add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wformat=2
  -Wimplicit-fallthrough -Werror=return-type
  # g++ 12 reports std::string::insert as overlapping memcpy (a known false
  # positive); clang has no such warning and would warn about the option.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
