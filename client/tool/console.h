#pragma once

#include <string>
#include <string_view>

namespace quon::client {
class peer;
}

// What quon-peer needs of the console besides the peer: stopping on Ctrl-C
// (a signal on POSIX, a console control event on Windows), standard input
// read by a thread of its own (so that one wait covers the sockets and the
// typing on every system), and writing standard output and error.
namespace quon::client::console {

// From now on Ctrl-C (and SIGTERM, or closing the console window) is noted
// and wakes `woken`, whose wait then returns at once.
void catchStop(peer& woken);
// The signal that asked us to stop (2 for Ctrl-C, 15 for a terminate), or 0.
int stopSignal();

// From now on SIGUSR1 asks for the statistics, and so does Ctrl-\ (SIGQUIT)
// while standard input is a terminal, as ping(8) does: the request is noted
// and wakes `woken`. Windows has neither: the statistics come at the end only.
void catchStatisticsRequest(peer& woken);
// True once for each request since the last call.
bool statisticsRequested();

// Standard output carries the partner's bytes unchanged (Windows: binary
// mode, no CR added), and a closed one is reported by a failed write, not
// by a signal (POSIX: SIGPIPE ignored).
void prepareStreams();

// True when standard input is a terminal (someone types at it).
bool inputIsTerminal();

enum class lineRead { read, ended, tooLong, failed };
// The first line of standard input, without its line feed, into `line`,
// whose room for `limit` bytes is reserved first so that it never moves (a
// share code leaves no copy behind). Read a byte at a time, from the
// descriptor itself: what follows stays there for startReadingInput.
// ended: the input ended before its first byte (a last line without a line
// feed is a line); tooLong: no line feed within `limit` bytes. Before
// startReadingInput only.
lineRead readFirstLine(std::string& line, std::size_t limit);

// Reads standard input on a thread of its own and wakes `woken` after each
// chunk and at its end; while 4 MiB wait to be taken it reads no more. At
// most one per process.
void startReadingInput(peer& woken);
// What was read since the last call (empty when nothing); `ended` becomes
// true once the input is at its end and everything before it was taken.
std::string takeInput(bool& ended);

// All of `bytes` to standard output, unchanged; false when it cannot be written.
bool writeOut(std::string_view bytes);
// A line to standard error.
void say(std::string_view line);

}  // namespace quon::client::console
