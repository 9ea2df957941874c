// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <vector>

namespace brisant {

// Lets the user choose a folder in zenity's directory dialog, run as a child process that the
// loop waits for: frames keep drawing while the dialog is open. A cancelled dialog, a missing
// zenity and a missing display all choose nothing.
//
// Threads: loop thread only (construction, open, the callback, destruction).
class FolderPicker {
public:
    using Chosen = std::function<void(const std::string& folder)>;

    explicit FolderPicker(uv_loop_t* loop);
    // Ends a dialog still open; its choice is dropped.
    ~FolderPicker();
    FolderPicker(const FolderPicker&) = delete;
    FolderPicker& operator=(const FolderPicker&) = delete;

    // Opens the dialog in the user's home folder. onChosen runs later on the loop, once, and only
    // when the user confirms a folder. False when no dialog was opened (one is open already, no
    // display, zenity cannot be started).
    bool open(Chosen onChosen);
    bool isOpen() const { return dialog != nullptr; }

    // zenity's argument vector for a dialog starting in startFolder (no start folder when empty).
    static std::vector<std::string> arguments(const std::string& startFolder);

private:
    struct Dialog;
    static void onExit(uv_process_t* process, int64_t exitStatus, int termSignal);
    static void onRead(uv_stream_t* stream, ssize_t size, const uv_buf_t* buffer);
    static void onHandleClosed(void* data);

    uv_loop_t* loop;
    // The open dialog. It frees itself in its handles' close callbacks, so it outlives the
    // picker when the picker goes first.
    Dialog* dialog = nullptr;
};

}  // namespace brisant
