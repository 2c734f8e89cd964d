// The output pipe's buffer: a pipe holds 64 KiB unless asked for more, so
// a reader that wakes up for every few blocks written costs the writer a
// context switch each time; a pipe of 1 MiB lets one wake-up take many
// blocks.
#pragma once

#ifdef __linux__
// Grows the pipe that `descriptor` writes to hold 1 MiB,
// when it is a pipe that holds less. Does nothing to anything else; a
// refusal (the system's or the user's pipe limit) leaves the pipe as it
// was, since a small pipe only costs speed.
void grow_output_pipe(int descriptor);
#else
inline void grow_output_pipe(int /*descriptor*/) {}
#endif
