// The few things the installer needs from the operating system, kept apart so
// that the rest of the program is the same on Linux and on Windows: where the
// program's own file is, the user's profile folder, opening the desktop's
// browser, reading and replacing files (on Windows through the wide API, so
// that a path of any letters works), and the TCP connection handed to the
// SSH client. Paths are UTF-8 text everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::installer::platform {

// The full path of the running program's file; nothing when the system
// cannot tell.
std::optional<std::string> executablePath();

// The user's profile folder (HOME, else the account's home; USERPROFILE on
// Windows); nothing when there is none.
std::optional<std::string> profileDir();

// Starts the desktop's URL handler on address and returns at once; a failure
// is ignored (the address is printed on the console).
void openBrowser(const std::string& address);

// The whole content of the file path; nothing when it does not exist (nor
// its folder). Any other failure (a folder in its place, no right to read it,
// an I/O error) is an error naming the path.
Expected<std::optional<std::string>> readFile(const std::string& path);

// Writes content to path so that readers see the old content or the new,
// never a mix; the file is readable by its owner only. Creates the folder
// (one level) when missing.
Status replaceFile(const std::string& path, std::string_view content);

// The path separator of the system.
char pathSeparator();

// The name of the system's empty device ("/dev/null", "NUL").
const char* nullDevice();

// A socket of the system: a descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = std::intptr_t;

// A new handle on the connected socket, of which no event loop knows (the
// one given stays with its owner, who closes it): how a connection made with
// Asio is handed to libssh. Not inherited by child processes.
Expected<NativeSocket> duplicateSocket(NativeSocket socket);

// Closes a socket of duplicateSocket.
void closeSocket(NativeSocket socket);

// Ends both directions of a connected socket without closing it: whoever
// waits on it sees the connection end at once.
void shutdownSocket(NativeSocket socket);

// Asks the system to probe a connection that stays silent for idle, and to
// give it up once probes have gone unanswered for about dead more.
Status setKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds dead);

}  // namespace orvane::installer::platform
