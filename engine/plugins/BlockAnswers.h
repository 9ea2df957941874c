// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/ClientOut.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace brisant {

// The answers the client is owed for its blocks, in the order the blocks came. A block the host
// has is answered when the host answers it (the host answers its blocks in order); a block
// answered with 0 frames at once (refused, or without samples) waits behind the blocks before it,
// so the client can match every answer to its block by counting.
//
// Threads: loop thread only.
class BlockAnswers {
public:
    explicit BlockAnswers(ClientOut& client) : client(client) {}

    // A block sent to the host, with the room held for its answer.
    void sentToHost(std::int32_t slot, const AnswerRoom& room);
    // A block whose answer is 0 frames: sent now when nothing is owed before it.
    void answerEmpty(std::int32_t slot, const AnswerRoom& room);
    // The host's answer to its oldest block; no channels or no frames: it was not processed.
    void hostAnswered(std::int32_t slot, std::span<const float* const> channels, std::size_t frames);
    // The host went: the blocks it had are answered with 0 frames, in order.
    void hostGone();

    std::size_t owed() const { return queue.size(); }

private:
    struct Owed {
        std::int32_t slot;
        AnswerRoom room;
        bool atHost;
    };
    void sendEmptyAtFront();

    ClientOut& client;
    std::deque<Owed> queue;
};

}  // namespace brisant
