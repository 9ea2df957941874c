// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugins/BlockAnswers.h"

namespace brisant {

// Keeps answers in block order by queueing them behind blocks the host still has. A block at the
// host enters through sentToHost and leaves through hostAnswered, which then releases the empty
// answers behind it; hostGone empties the queue. Between calls, the front of a non-empty queue is
// therefore a block at the host.
void BlockAnswers::sentToHost(std::int32_t slot, const AnswerRoom& room)
{
    queue.push_back({slot, room, true});
}

void BlockAnswers::answerEmpty(std::int32_t slot, const AnswerRoom& room)
{
    if (queue.empty())
        client.sendBlockAnswer(slot, {}, 0, room);
    else
        queue.push_back({slot, room, false});
}

void BlockAnswers::hostAnswered(std::int32_t slot, std::span<const float* const> channels, std::size_t frames)
{
    // Nothing at the host is owed: an answer no block of this link asked for takes its chance.
    if (queue.empty() || !queue.front().atHost) {
        client.sendBlockAnswer(slot, channels, frames, AnswerRoom{});
        return;
    }
    const Owed owed = queue.front();
    queue.pop_front();
    client.sendBlockAnswer(slot, channels, frames, owed.room);
    // With A at the host, B empty and C at the host, A's answer releases B and stops at C.
    sendEmptyAtFront();
}

void BlockAnswers::hostGone()
{
    while (!queue.empty()) {
        const Owed owed = queue.front();
        queue.pop_front();
        client.sendBlockAnswer(owed.slot, {}, 0, owed.room);
    }
}

void BlockAnswers::sendEmptyAtFront()
{
    while (!queue.empty() && !queue.front().atHost) {
        const Owed owed = queue.front();
        queue.pop_front();
        client.sendBlockAnswer(owed.slot, {}, 0, owed.room);
    }
}

}  // namespace brisant
