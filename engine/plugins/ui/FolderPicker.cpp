// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/ui/FolderPicker.h"

#include "core/Log.h"
#include "core/UvHandle.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace brisant {

namespace {

// A folder path is far shorter; anything beyond is not a path and is not kept.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

bool hasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

}  // namespace

struct FolderPicker::Dialog {
    FolderPicker* owner = nullptr;  // null once the picker is gone
    Chosen onChosen;
    UvHandle<uv_process_t> process;
    UvHandle<uv_pipe_t> output;
    std::string text;
    bool exited = false;
    bool succeeded = false;
};

FolderPicker::FolderPicker(uv_loop_t* loop) : loop(loop) {}

FolderPicker::~FolderPicker()
{
    if (dialog == nullptr)
        return;
    dialog->owner = nullptr;
    dialog->onChosen = nullptr;
    // The process handle stays until the exit callback, so that the ended dialog is reaped.
    if (!dialog->exited)
        uv_process_kill(dialog->process.get(), SIGTERM);
    dialog->output.close(onHandleClosed);
}

std::vector<std::string> FolderPicker::arguments(const std::string& startFolder)
{
    std::vector<std::string> args{"zenity", "--file-selection", "--directory"};
    // zenity opens the folder itself, not its parent, when the name ends with a separator.
    if (!startFolder.empty())
        args.push_back("--filename=" + startFolder + (startFolder.back() == '/' ? "" : "/"));
    return args;
}

bool FolderPicker::open(Chosen onChosen)
{
    if (dialog != nullptr)
        return false;
    if (!hasDisplay()) {
        log::warn("No display for the folder dialog; no folder added");
        return false;
    }

    auto* opening = new Dialog;
    opening->owner = this;
    opening->onChosen = std::move(onChosen);
    // A pipe handle opens no descriptor of its own: its init does not fail.
    opening->output.init(uv_pipe_init, loop, 0);
    opening->output->data = opening;

    std::vector<std::string> args = arguments(homeFolder());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    uv_stdio_container_t stdio[3];
    stdio[0].flags = UV_IGNORE;
    stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
    stdio[1].data.stream = opening->output.asStream();
    // GTK's warnings about a dialog without a parent window are no concern of the engine's log.
    stdio[2].flags = UV_IGNORE;

    uv_process_options_t options{};
    options.exit_cb = onExit;
    options.file = argv[0];
    options.args = argv.data();
    options.stdio_count = 3;
    options.stdio = stdio;

    if (int result = opening->process.spawn(loop, &options); result != 0) {
        log::warn("Cannot open the folder dialog ({}): {}", args[0], uv_strerror(result));
        delete opening;  // its pipe handle closes with it
        return false;
    }
    opening->process->data = opening;
    dialog = opening;
    uv_read_start(
        opening->output.asStream(),
        [](uv_handle_t*, size_t suggested, uv_buf_t* buffer) {
            buffer->base = new char[suggested];
            buffer->len = suggested;
        },
        onRead);
    return true;
}

void FolderPicker::onRead(uv_stream_t* stream, ssize_t size, const uv_buf_t* buffer)
{
    auto* dialog = static_cast<Dialog*>(stream->data);
    if (size > 0 && dialog->text.size() < kMaxOutput)
        dialog->text.append(buffer->base, std::min<std::size_t>(static_cast<std::size_t>(size), kMaxOutput - dialog->text.size()));
    delete[] buffer->base;
    if (size < 0)
        dialog->output.close(onHandleClosed);
}

void FolderPicker::onExit(uv_process_t* process, int64_t exitStatus, int termSignal)
{
    auto* dialog = static_cast<Dialog*>(process->data);
    dialog->exited = true;
    // zenity exits with 0 for OK and with 1 for Cancel or a closed dialog.
    dialog->succeeded = exitStatus == 0 && termSignal == 0;
    dialog->process.close(onHandleClosed);
}

void FolderPicker::onHandleClosed(void* data)
{
    auto* dialog = static_cast<Dialog*>(data);
    if (dialog->process || dialog->output)
        return;
    // Both the exit and the end of the output are in: the whole answer is known.
    std::string folder = dialog->text.substr(0, dialog->text.find('\n'));
    if (!folder.empty() && folder.back() == '\r')
        folder.pop_back();
    Chosen onChosen = std::move(dialog->onChosen);
    if (dialog->owner != nullptr)
        dialog->owner->dialog = nullptr;
    const bool chosen = dialog->succeeded && !folder.empty() && onChosen;
    delete dialog;
    if (chosen)
        onChosen(folder);
}

}  // namespace brisant
