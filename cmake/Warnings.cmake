# Warnings are on and kept clean in both builds.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
# GCC 12 reports std::string assignments at -O2 as overlapping copies (a known false positive
# of -Wrestrict inside libstdc++), so that one warning is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

if(CRV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CRV_FUZZ)
  # Coverage for libFuzzer in every object; only the fuzz programs link its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  # MinGW gets its Windows defines in this one place.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                          UNICODE _UNICODE __USE_MINGW_ANSI_STDIO=1)
  # GCC 12's libstdc++ builds std::binary_semaphore on its own atomic wait, which can lose a
  # wake-up where there is no futex (Windows): destroying a std::stop_callback while another
  # thread runs it (as every wait on a stop token may) then hangs for ever. The semaphore of
  # the threads library (winpthreads) has no such race.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  endif()
  # A static .exe: no DLLs of ours (libstdc++, libgcc, winpthread) next to it.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()
