// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app/IPCServer.h"

#include "host/app/MainApplication.h"
#include "protocol/Messages.h"

#include <juce_events/juce_events.h>

#include <nng/protocol/pair0/pair.h>

namespace Brisant4
{

namespace
{

// Carries messages between the engine and MainApplication over an nng pair socket. run() dials,
// announces the host and arms the first receive; after that each receive completion parses and
// dispatches one message and arms the next. Load, unload, editor, state and audio work is posted
// to the message thread, which answers through sendMessage(). Outgoing messages pass through
// sendQueue, where each completed send starts the next. The stopping flag, set once by
// shutDownConnection(), ends both chains.
void log(const juce::String& line)
{
    juce::Logger::writeToLog(line);
}

juce::String errorText(int result)
{
    return nng_strerror(result);
}

} // namespace

IPCServer::IPCServer(MainApplication& app_) : juce::Thread("IPC Server Thread"), app(app_) {}

IPCServer::~IPCServer()
{
    // Sets stopping and wakes run(), so that stopThread() normally finds the thread already on its
    // way out. Both come before the handles are freed, since run() and nng's callbacks use them.
    shutDownConnection();
    stopThread(2000);

    for (auto* aio : { sendAio, receiveAio })
        if (aio != nullptr)
            nng_aio_free(aio);
    // These messages were never handed to nng, so they still belong to this class.
    for (auto* message : sendQueue)
        nng_msg_free(message);
    sendQueue.clear();
}

void IPCServer::quitApplication(bool withLogLine)
{
    // quit() belongs on the message thread, while the callers run on the server thread or one of
    // nng's. The lambda captures no server, so it stays valid after the server is destroyed.
    juce::MessageManager::callAsync([withLogLine]
    {
        if (withLogLine)
            log("Quit ...");
        juce::JUCEApplicationBase::quit();
    });
}

void IPCServer::run()
{
    // On this early return both handles are still null, which the destructor and
    // shutDownConnection() check for.
    if (const int result = nng_pair0_open(&socket); result != 0)
    {
        log("Failed to open nng socket: " + errorText(result));
        quitApplication(true);
        return;
    }

    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 200);
    nng_socket_set_int(socket, NNG_OPT_RECVBUF, 8192);
    // For nng a maximum of zero means no limit, so a large block or plugin state is not rejected
    // for its size.
    nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
    nng_socket_set_int(socket, NNG_OPT_SENDBUF, 8192);

    // Both callbacks get this object as their argument, so it must outlive the operations on the
    // two handles.
    nng_aio_alloc(&sendAio, onSendComplete, this);
    nng_aio_alloc(&receiveAio, onReceiveComplete, this);
    // The receive handle waits as long as it takes: with the socket's 200 ms receive time-out an
    // idle connection would fail (and log) a receive five times a second.
    nng_aio_set_timeout(receiveAio, NNG_DURATION_INFINITE);
    log("Socket opened ...");

    // The engine listens only on the endpoint named by our IPC_ID; nothing else is ever dialled.
    const auto endpoint = "ipc:///tmp/t-recorder" + juce::SystemStats::getEnvironmentVariable("IPC_ID", {}) + ".ipc";

    // Watching for the pipe's removal before dialling leaves no moment in which an engine that
    // goes away at once would go unnoticed.
    nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, onPipeRemoved, this);

    // With flags of 0 the dial waits for the first connection attempt, so a missing listener is an
    // error here instead of being retried in the background.
    if (const int result = nng_dial(socket, endpoint.toRawUTF8(), nullptr, 0); result != 0)
    {
        log("Failed to dial to " + endpoint + " on nng socket: " + errorText(result));
        nng_aio_free(sendAio);
        nng_aio_free(receiveAio);
        // Nulled so that the destructor does not free the handles a second time.
        sendAio = receiveAio = nullptr;
        nng_close(socket);
        quitApplication(true);
        return;
    }

    log("Connected to nng socket" + errorText(0));

    // Queued before the first receive is armed, so this report goes ahead of any reply to a
    // request.
    sendMessage(EventReportMessage(EventReportMessage::hostConnected, EventReportMessage::noSlot));
    nng_recv_aio(socket, receiveAio);

    // Until the connection ends (shutDownConnection notifies) or the application ends the thread.
    while (!stopping && !threadShouldExit())
        wait(200);
    // Does nothing when the end of the connection has already set stopping; it does the work when
    // only the thread was asked to exit.
    shutDownConnection();

    const int result = nng_close(socket);
    log("Socket closed ..." + errorText(result));
    quitApplication(true);
}

void IPCServer::sendMessage(const SerializableMessage& message)
{
    if (queueMessage(message))
        startSending();
}

bool IPCServer::queueMessage(const SerializableMessage& message)
{
    // The message is built before the lock is taken, so serializing a large one does not hold up
    // other senders or a send completion.
    const auto size = message.getSize();
    nng_msg* transport = nullptr;
    if (nng_msg_alloc(&transport, size) != 0)
    {
        log("Failed to allocate message");
        return false;
    }

    message.serialize(nng_msg_body(transport), nng_msg_len(transport));

    {
        const std::lock_guard lock(sendQueueLock);
        // stopping is set under this same lock, so once it is set nothing more enters the queue.
        // The transport message has no other owner yet and is freed here.
        if (stopping)
        {
            nng_msg_free(transport);
            return false;
        }
        // The limit of 268435456 bytes may be met exactly: with 268435000 waiting, a message of
        // 456 bytes is queued and one of 457 is dropped. The message in flight does not count, as
        // sendNext() has already subtracted it.
        if (queuedBytes + size > queueLimitBytes)
        {
            const auto waiting = queuedBytes;
            nng_msg_free(transport);
            droppedSendLog.write("Dropped a message of type " + juce::String(message.type) + " for the engine: "
                                 + juce::String((juce::int64) waiting) + " bytes already wait to be sent (at most "
                                 + juce::String((juce::int64) queueLimitBytes) + ")");
            return false;
        }
        sendQueue.push_back(transport);
        queuedBytes += size;
    }

    log("Message queued for sending: type(" + juce::String(message.type) + ")");
    return true;
}

void IPCServer::startSending()
{
    {
        const std::lock_guard lock(sendQueueLock);
        // Testing and setting the flag under one lock keeps two threads from both starting a send
        // on the single send handle.
        if (! sendInFlight && ! sendQueue.empty() && ! stopping)
        {
            sendInFlight = true;
            sendNext();
        }
    }
}

// Under sendQueueLock: once shutDownConnection has set stopping under it, no send can start on
// the handle it stops and frees. nng completes a send on its own threads, never inside this call.
void IPCServer::sendNext()
{
    auto* transport = sendQueue.front();
    sendQueue.pop_front();
    // Read while the message is still ours, since nng_send_aio() hands it to nng. Its length is
    // the size queueMessage() added, so an empty queue counts zero bytes.
    queuedBytes -= nng_msg_len(transport);
    // One send in flight at a time keeps the queue's order on the wire.
    nng_aio_set_msg(sendAio, transport);
    nng_send_aio(socket, sendAio);
}

void IPCServer::onSendComplete(void* self)
{
    auto& server = *static_cast<IPCServer*>(self);
    // After a failed send the message stays with the handle and must be freed here; after a
    // successful one nng has released it. Either way the code below goes on with the next message.
    if (const int result = nng_aio_result(server.sendAio); result != 0)
    {
        nng_msg_free(nng_aio_get_msg(server.sendAio));
        log("Error sending message: " + errorText(result));
    }

    const std::lock_guard lock(server.sendQueueLock);
    // sendInFlight stays true for as long as one send leads to the next. Clearing it under the
    // lock lets the next startSending() begin a new chain, with no message left stranded in
    // between.
    if (server.sendQueue.empty() || server.stopping)
        server.sendInFlight = false;
    else
        server.sendNext();
}

void IPCServer::onReceiveComplete(void* self)
{
    auto& server = *static_cast<IPCServer*>(self);
    const int result = nng_aio_result(server.receiveAio);

    if (result != 0)
    {
        log("Error receiving message: " + errorText(result));
    }
    else
    {
        // A completed receive makes the message ours. Its body lives only until the free below, so
        // work posted by dispatch() must not keep a pointer into it.
        auto* transport = nng_aio_get_msg(server.receiveAio);
        server.dispatch(nng_msg_body(transport), nng_msg_len(transport));
        nng_msg_free(transport);
    }

    // A closed socket never delivers again: restarting would only spin.
    if (!server.stopping && result != NNG_ECLOSED)
        nng_recv_aio(server.socket, server.receiveAio);
}

void IPCServer::dispatch(const void* body, std::size_t size)
{
    // Shared because callAsync() needs a copyable callable: the lambdas hold a reference that
    // keeps the message alive until the message thread has used it.
    std::shared_ptr<SerializableMessage> message;
    // An exception must not escape into nng, which called us. A message that cannot be parsed
    // costs only itself, as the next receive is still armed.
    try
    {
        message = parseMessage(body, size);
    }
    catch (const std::exception& e)
    {
        log("Dropped a message that cannot be parsed: " + juce::String(e.what()));
        return;
    }

    log("Received message from client: type(" + juce::String(message->type) + ")");

    switch (message->type)
    {
        case ProcessorOperationMessage::typeId:
            dispatchProcessorOperation(std::move(message));
            break;

        case ProcessorStateOperationMessage::typeId:
            // Posted like loads, unloads and blocks, so the message thread carries them out in the
            // order they were received.
            juce::MessageManager::callAsync([this, message]
            {
                sendMessage(app.processStateOperation(static_cast<const ProcessorStateOperationMessage&>(*message)));
            });
            break;

        case PluginScanMessage::typeId:
            dispatchScan(static_cast<const PluginScanMessage&>(*message));
            break;

        case ProcessAudioBufferMessage::typeId:
        {
            const auto& block = static_cast<const ProcessAudioBufferMessage&>(*message);
            const auto slot = block.slot;
            // Two channels of 512 samples count as 2 * 512 * 4 = 4096 bytes. Widening the factors
            // first keeps the product from overflowing an int.
            const auto bytes = (std::uint64_t) block.buffer.getNumChannels() * (std::uint64_t) block.buffer.getNumSamples()
                             * sizeof(float);
            // Only this code adds to the counter, and receives are dispatched one at a time. The
            // message thread can only lower it meanwhile, so the check never lets too much
            // through.
            const auto waiting = blockBytesQueued.load();
            if (waiting + bytes > queueLimitBytes)
            {
                // Answered at once, so that the engine learns the block was not processed.
                ProcessAudioBufferResultMessage refusal;
                refusal.slot = slot;
                refusal.failed = 1;
                refusal.error = "The plugin host is busy: " + juce::String((juce::int64) waiting)
                              + " bytes of blocks already wait for the plugins (at most "
                              + juce::String((juce::int64) queueLimitBytes) + ")";
                refusedBlockLog.write("Refused a block for slot " + juce::String(slot) + ": " + refusal.error);
                sendMessage(refusal);
                break;
            }
            // Added before the post: otherwise the message thread could subtract first and wrap
            // the unsigned counter.
            blockBytesQueued += bytes;
            // The report is queued before the block is posted, so it reaches the engine first;
            // its send starts after the post, so the plugin's work does not wait for it.
            const bool reported = queueMessage(EventReportMessage(EventReportMessage::audioBlockQueued, (std::uint8_t) (slot & 0xff)));
            juce::MessageManager::callAsync([this, message, bytes]
            {
                // The cast is to non-const because processAudioBuffer() changes the samples in
                // place and moves the buffer into its result.
                auto result = app.processAudioBuffer(static_cast<ProcessAudioBufferMessage&>(*message));
                blockBytesQueued -= bytes;
                sendMessage(result);
            });
            if (reported)
                startSending();
            break;
        }

        default:
            break;
    }
}

void IPCServer::ThrottledLog::write(const juce::String& line)
{
    const std::lock_guard lock(mutex);
    const auto now = juce::Time::getMillisecondCounter();
    // The unsigned difference survives the counter's wrap: from 4294967000 to 200 it is 496, so
    // the line is still suppressed. written lets the first line through whatever the counter
    // holds.
    if (written && now - lastWritten < 1000)
    {
        ++suppressed;
        return;
    }
    written = true;
    lastWritten = now;
    // The count appears with the next line that gets through; until one does, the lines left out
    // go unmentioned.
    log(suppressed == 0 ? line : line + " (" + juce::String(suppressed) + " similar lines suppressed)");
    suppressed = 0;
}

void IPCServer::dispatchScan(const PluginScanMessage& request)
{
    log(" - action: type(" + juce::String(request.action) + ")");

    switch (request.action)
    {
        case PluginScanMessage::startScan:
            app.startScan(request.format, request.paths);
            log("Starting plugin scan: ");
            for (const auto& path : request.paths)
                log(path);
            break;

        case PluginScanMessage::stopScan:
            if (app.scanRunning == 1)
            {
                app.stopRequested = true;
                // Waits at most 50 ms, so the job may still be running when the list is sent
                // below; the engine then gets what is known so far.
                app.scanPool.removeAllJobs(true, 50);
            }
            log("Stopping plugin scan");
            sendKnownPlugins();
            break;

        case PluginScanMessage::clearList:
            // The running job's scanner works on the list; it is left alone until the job ends.
            if (app.scanRunning == 0)
                app.knownPlugins.clear();
            sendKnownPlugins();
            log("Clearing known plugins");
            break;

        default:
            break;
    }

    log("End of message processing");
}

void IPCServer::sendKnownPlugins()
{
    PluginScanResultMessage result;
    result.format = 0;
    result.plugins = app.getKnownPluginDescriptions();
    sendMessage(result);
}

void IPCServer::dispatchProcessorOperation(std::shared_ptr<SerializableMessage> message)
{
    const auto& request = static_cast<const ProcessorOperationMessage&>(*message);
    const int slot = request.slot;

    switch (request.operation)
    {
        case ProcessorOperationMessage::reportSlots:
            sendSlotList();
            break;

        case ProcessorOperationMessage::load:
            // Queued before the work is posted, so it precedes the slot list and the loadFinished
            // report.
            sendMessage(EventReportMessage(EventReportMessage::loadStarted, request.slot));
            juce::MessageManager::callAsync([this, message, slot]
            {
                const auto& load = static_cast<const ProcessorOperationMessage&>(*message);
                app.loadPlugin(slot, load.description, load.state);
                sendSlotList();
                // Sent whether or not the load succeeded; the slot list queued just before it
                // shows what the slots now hold.
                sendMessage(EventReportMessage(EventReportMessage::loadFinished, (std::uint8_t) slot));
            });
            break;

        case ProcessorOperationMessage::unload:
            sendMessage(EventReportMessage(EventReportMessage::unloadStarted, request.slot));
            juce::MessageManager::callAsync([this, slot]
            {
                app.unloadPlugin(slot);
                sendSlotList();
                sendMessage(EventReportMessage(EventReportMessage::unloadFinished, (std::uint8_t) slot));
            });
            break;

        case ProcessorOperationMessage::showEditor:
        case ProcessorOperationMessage::hideEditor:
        case ProcessorOperationMessage::toggleEditor:
        {
            const auto operation = request.operation;
            juce::MessageManager::callAsync([this, operation, slot]
            {
                // Worked out before the operation, because for a toggle the answer depends on
                // whether the window is shown at this moment.
                sendMessage(EventReportMessage(app.editorEventFor(operation, slot), EventReportMessage::noSlot));
                app.performEditorOperation(operation, slot);
                sendSlotList();
            });
            break;
        }

        default:
            break;
    }
}

void IPCServer::sendSlotList()
{
    ProcessorOperationResultMessage reply;
    reply.slots = app.getSlotDescriptions();
    sendMessage(reply);
}

void IPCServer::onPipeRemoved(nng_pipe pipe, nng_pipe_ev, void* self)
{
    auto& server = *static_cast<IPCServer*>(self);
    nng_pipe_close(pipe);

    // Only when the engine went away: a shutdown we started ourselves needs no second quit.
    if (!server.shutDownConnection())
        return;

    server.signalThreadShouldExit();
    // Gives run() 10 ms to leave its loop. No quit line is asked for here, since run() asks for
    // one on its own way out.
    server.waitForThreadToExit(10);
    quitApplication(false);
}

bool IPCServer::shutDownConnection()
{
    {
        const std::lock_guard lock(sendQueueLock);
        // The exchange picks one caller to do the shutdown. Under the lock, a concurrent
        // startSending() has either begun its send, which is stopped below, or will see the flag.
        if (stopping.exchange(true))
            return false;
    }
    // Wakes run() from its wait, so it need not sit out the 200 ms.
    notify();

    // The waits below must not hold sendQueueLock: the completions take it on their way out.
    for (auto* aio : { receiveAio, sendAio })
        if (aio != nullptr)
            nng_aio_stop(aio);
    return true;
}

} // namespace Brisant4
