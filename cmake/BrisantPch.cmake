# SPDX-License-Identifier: GPL-3.0-or-later
# JUCE's headers precompiled once per build directory and reused by every project target that
# links brisant_juce: juce_audio_processors.h, with the GUI, graphics and core modules it pulls in,
# takes two to three seconds of every file that names a plugin description or a host message,
# and a fraction of a second to load precompiled. GCC refuses a header precompiled with -fPIC in
# a file compiled with -fPIE, so libraries and programs have a donor each.
#
# The fuzz builds instrument some libraries and not others, so one precompiled header cannot
# serve all their targets; they go without.
if(BRISANT_FUZZ)
    set(BRISANT_PCH_DEFAULT OFF)
else()
    set(BRISANT_PCH_DEFAULT ON)
endif()
option(BRISANT_PCH "Precompile JUCE's headers for the project's own code" ${BRISANT_PCH_DEFAULT})

set(BRISANT_PCH_HEADERS <juce_audio_processors/juce_audio_processors.h>)
# -fpch-preprocess lets ccache hash the precompiled header when it preprocesses. -pthread: the
# audio service's PortAudio and PipeWire flags bring it (and so _REENTRANT) into the engine's
# programs, and GCC refuses a header precompiled with a different _REENTRANT, so the donors and
# every user compile with it; for glibc under GNU C++ it asks for nothing _GNU_SOURCE has not
# already turned on.
set(BRISANT_PCH_OPTIONS -fpch-preprocess -pthread)

# Whether target links brisant_juce, directly or through the project's own libraries.
function(brisant_links_juce target result)
    set(pending ${target})
    set(seen "")
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen OR NOT TARGET ${current})
            continue()
        endif()
        list(APPEND seen ${current})
        if(current STREQUAL "brisant_juce")
            set(${result} TRUE PARENT_SCOPE)
            return()
        endif()
        get_target_property(imported ${current} IMPORTED)
        if(NOT imported)
            get_target_property(links ${current} LINK_LIBRARIES)
            foreach(link IN LISTS links)
                if(link AND NOT link MATCHES "NOTFOUND$")
                    list(APPEND pending ${link})
                endif()
            endforeach()
        endif()
    endwhile()
    set(${result} FALSE PARENT_SCOPE)
endfunction()

# Every C++ library and program under directory that links JUCE reuses the donor's headers; the
# plugins built with juce_add_plugin (shared code and wrappers) are left alone, as their
# JucePlugin_ definitions make the headers compile differently.
function(brisant_reuse_juce_pch directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(plugin_code ${target} JUCE_PLUGIN_CODE)
        get_target_property(plugin_wrapper ${target} JUCE_TARGET_KIND_STRING)
        if(target MATCHES "^(brisant_juce|brisant_pch_library|brisant_pch_program)$" OR plugin_code OR plugin_wrapper)
            continue()
        endif()
        if(type STREQUAL "EXECUTABLE")
            set(donor brisant_pch_program)
        elseif(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            set(donor brisant_pch_library)
        else()
            continue()
        endif()
        brisant_links_juce(${target} links_juce)
        if(links_juce)
            target_precompile_headers(${target} REUSE_FROM ${donor})
            target_compile_options(${target} PRIVATE ${BRISANT_PCH_OPTIONS})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        brisant_reuse_juce_pch(${subdirectory})
    endforeach()
endfunction()

if(BRISANT_PCH)
    # The two donors. Their users need them built, which also compiles their one source and links
    # the program donor, kept away from the programs in bin/.
    set(donor_source ${CMAKE_CURRENT_LIST_DIR}/PchDonor.cpp)
    add_library(brisant_pch_library OBJECT EXCLUDE_FROM_ALL ${donor_source})
    add_executable(brisant_pch_program EXCLUDE_FROM_ALL ${donor_source})
    set_target_properties(brisant_pch_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/pch)
    foreach(donor brisant_pch_library brisant_pch_program)
        target_link_libraries(${donor} PRIVATE brisant_juce)
        target_compile_options(${donor} PRIVATE ${BRISANT_PCH_OPTIONS})
        target_precompile_headers(${donor} PRIVATE ${BRISANT_PCH_HEADERS})
    endforeach()
    brisant_reuse_juce_pch(${CMAKE_SOURCE_DIR})
endif()
