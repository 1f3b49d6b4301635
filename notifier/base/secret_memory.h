// Keeping the program's secrets (the identifier key, the access token, deciphered recipient ids)
// out of what other users of the machine can see: core files, other processes' views of this
// one, and the bytes its strings leave behind in the heap.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace notifier {

// Makes the process non-dumpable (no core file, no ptrace attach or /proc/PID/mem read by another
// process of the same user) and sets its core file limit to 0, soft and hard. Called first thing
// in main. Never fails visibly: a system call filter that refuses setrlimit leaves
// non-dumpability alone to do the job, and the example systemd unit sets LimitCORE=0 as well.
void keepMemoryFromCoreDumps();

// Overwrites every byte `text` holds, to its capacity, in a way the compiler may not leave out,
// then empties it. The memory stays with the string.
void wipe(std::string& text);

// Overwrites `bytes` as wipe does.
void wipe(std::span<char> bytes);

// Removes the first `count` bytes of `text` (at most its size), overwriting them and the bytes
// that moving the rest down leaves behind its new end: what a buffer of answers read one after
// another does with each answer it is done with.
void eraseFrontWiped(std::string& text, std::size_t count);

}  // namespace notifier
