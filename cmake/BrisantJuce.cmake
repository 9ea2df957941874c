# SPDX-License-Identifier: GPL-3.0-or-later
# Every program, test and test plugin links brisant_juce, so the JUCE module sources
# compile exactly once per build directory.
find_package(JUCE CONFIG REQUIRED)

add_library(brisant_juce STATIC)
target_link_libraries(brisant_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_processors
    PUBLIC
        juce::juce_recommended_config_flags)

set(BRISANT_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1)
target_compile_definitions(brisant_juce PUBLIC ${BRISANT_JUCE_DEFINITIONS})
# Line tables only for this third-party code: backtraces through JUCE keep their files and lines,
# and the library, the longest part of a first build, compiles in three quarters of the time.
target_compile_options(brisant_juce PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)

# Re-export what the modules' INTERFACE targets carry (include paths, JUCE_MODULE_AVAILABLE_*,
# system libraries) without re-exporting their sources.
foreach(module juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
               juce_gui_extra juce_audio_basics juce_audio_processors)
    target_include_directories(brisant_juce SYSTEM PUBLIC
        $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(brisant_juce PUBLIC
        $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
target_link_libraries(brisant_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS Threads::Threads ${CMAKE_DL_LIBS})
