#pragma once

// Requests that a later one of the same kind makes pointless. A device that sends a burst of
// switches (audio on, off, on ...) or of repeated requests gets the newest carried out once,
// not each in turn:
//
//   std::vector<Message> burst = ...;      // what had arrived, in order
//   dropSuperseded(burst);                 // setAudio(both), key, setAudio(off) -> key, setAudio(off)
//
// Only settings whose newest value is all that counts, and requests whose one answer serves
// the earlier ones too, are dropped; a hello between two of them keeps both, since what came
// before it is noted for the hello. Every other message, and the order of what is kept, stays.

#include <vector>

#include "kit/protocol/Message.h"

namespace brindlet::host {

// True when `later`, arriving after `earlier` (no hello between), leaves nothing for `earlier` to do.
bool supersedes(const Message& later, const Message& earlier);

// Removes each message that a later one in `messages` supersedes.
void dropSuperseded(std::vector<Message>& messages);

}  // namespace brindlet::host
