# SPDX-License-Identifier: GPL-3.0-or-later
# libFuzzer targets. Every target also builds, in every build, as a replay program that runs
# its corpus (seeds and named regression inputs) through the same entry point under ctest, so a
# fixed finding stays fixed and the target keeps compiling. The fuzzers themselves need clang:
# configure a separate build directory with CC=clang CXX=clang++ -DBRISANT_FUZZ=ON (the
# scripts/fuzz-* runners do this).
option(BRISANT_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(BRISANT_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(BRISANT_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/FuzzReplayMain.cpp)

if(BRISANT_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRISANT_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

# JUCE, the protocol and the engine's libraries are instrumented in fuzz builds, so every program
# and plugin linked against them needs the sanitizers' runtime too, not only the fuzzers: Brisant4
# (which the dispatch fuzzer starts), the test plugins, the replay and test programs. LLVM's
# linker takes seconds where GNU ld takes many minutes for an instrumented JUCE.
if(BRISANT_FUZZ)
    add_link_options(-fuse-ld=lld -fsanitize=fuzzer-no-link ${BRISANT_FUZZ_SANITIZERS})
endif()

# A plugin built from instrumented code gets the sanitizers' symbols from the instrumented program
# that loads it (the runtime is linked into programs only), so JUCE's --no-undefined would refuse
# to link it.
function(brisant_fuzz_plugin target)
    if(BRISANT_FUZZ)
        target_link_options(${target} PRIVATE -Wl,-z,undefs)
    endif()
endfunction()

# Instruments a project library for the fuzzers (coverage and sanitizers); JUCE is left alone.
function(brisant_fuzz_instrument)
    if(BRISANT_FUZZ)
        foreach(library ${ARGN})
            target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${BRISANT_FUZZ_SANITIZERS})
        endforeach()
    endif()
endfunction()

# brisant_add_fuzzer(NAME SOURCE CORPUS LIBRARIES...): fuzz_NAME (fuzz builds) and replay_NAME
# with the ctest FuzzCorpus.NAME (all builds).
function(brisant_add_fuzzer name source corpus)
    add_executable(replay_${name} ${source} ${BRISANT_FUZZ_REPLAY_MAIN})
    target_compile_options(replay_${name} PRIVATE ${BRISANT_WARNINGS})
    target_link_libraries(replay_${name} PRIVATE ${ARGN})
    add_test(NAME FuzzCorpus.${name} COMMAND replay_${name} ${corpus})
    if(BRISANT_FUZZ)
        add_executable(fuzz_${name} ${source})
        target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${BRISANT_FUZZ_SANITIZERS} ${BRISANT_WARNINGS})
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${BRISANT_FUZZ_SANITIZERS})
        target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
    endif()
endfunction()
