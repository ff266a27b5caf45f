#pragma once
// The process's limit on open files. Every connection of the shell, of a proxy and to a
// phone takes a file descriptor, and the soft limit a session hands a program is often
// far below the hard one it may raise it to, so a few strangers' connections could
// take every descriptor left for the user's own. The listeners' connection caps
// (connection_cap.h) are chosen to fit under the raised limit.
//
// Thread-safety: called once at start, before other threads are started.

namespace pelmora {

// Raises the soft limit on open files to the hard one, or, where the hard one is
// unlimited, to the most the system lets a process open. On failure the limit stays.
void raiseOpenFileLimit();

}  // namespace pelmora
