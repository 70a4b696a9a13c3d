#pragma once
// What a connection's loop is told about a socket's receive queue, so that a
// read started later is not first tried at once. Library-private (see
// server_internal.hpp).
//
// The loop tries every read at once before it waits for the socket, and it
// forgets that a socket was empty only at an end of stream. When the caller
// has just seen the queue empty, that first try is a system call certain to
// find nothing; the hint skips it until the loop next learns of an arrival.

#include "proxy/src/server_internal.hpp"

namespace korvan::proxy {

// Tells the loop that `sock` has nothing to read, no end of stream and no
// error pending: the next read waits for the loop to see bytes arrive instead
// of trying at once. Only right after a check that proved it (a peek that
// would block), with nothing run on the loop in between: an arrival the loop
// has already handled would otherwise be waited for in vain. Bytes that
// arrive after the check wake the loop as usual. Does nothing where the
// loop's reactor offers no such hint.
void note_nothing_to_read(LoopSocket& sock);

}  // namespace korvan::proxy
