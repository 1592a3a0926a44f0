// Windows side of the platform shim (built by the Windows cross build).
// winsock2.h first: windows.h alone would bring in the old winsock.h.
#include <winsock2.h>
// (apart, so that the order stays)
#include <windows.h>
// (after winsock2.h)
#include <mstcpip.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/platform.h"

namespace orvane::installer::platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

// The system's error in the words the POSIX side uses for the common cases,
// so that messages read the same on both.
std::string describe(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "fichier verrouille par un autre programme";
    default:
      return "erreur systeme " + std::to_string(err);
  }
}

Error lastError(const std::string& what) {
  return Error(what + ": " + describe(::GetLastError()));
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { ::CloseHandle(h); }
};

}  // namespace

std::optional<std::string> executablePath() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return narrow(std::wstring(buf.data(), n));
}

std::optional<std::string> profileDir() {
  const wchar_t* p = _wgetenv(L"USERPROFILE");
  if (p == nullptr || *p == L'\0') return std::nullopt;
  return narrow(p);
}

void openBrowser(const std::string& address) {
  // rundll32 url.dll,FileProtocolHandler ADDRESS: the system's URL handler.
  // Named by its full path in the system folder: a bare name is looked up in
  // the program's own folder first (a download folder, where anything may
  // lie) and in the current folder.
  std::vector<wchar_t> dir(MAX_PATH);
  const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return;
  const std::wstring program = std::wstring(dir.data(), n) + L"\\rundll32.exe";
  std::wstring cmd = L"\"" + program + L"\" url.dll,FileProtocolHandler " + widen(address);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

Expected<std::optional<std::string>> readFile(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return Error("open " + path + ": " + describe(err));
  }
  HandleCloser closer{h};
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      return lastError("read " + path);
    }
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return std::optional<std::string>(std::move(out));
}

Status replaceFile(const std::string& path, std::string_view content) {
  const auto slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0) {
    const std::wstring dir = widen(path.substr(0, slash));
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return lastError("mkdir " + path.substr(0, slash));
    }
  }
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = widen(tmp);
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + tmp);
  const char* p = content.data();
  std::size_t left = content.size();
  bool ok = true;
  while (ok && left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    ok = ::WriteFile(h, p, chunk, &written, nullptr) != 0;
    p += written;
    left -= written;
  }
  ok = ok && ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(wtmp.c_str());
    return lastError("write " + tmp);
  }
  if (!::MoveFileExW(wtmp.c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(wtmp.c_str());
    return lastError("rename " + path);
  }
  return {};
}

char pathSeparator() {
  return '\\';
}

const char* nullDevice() {
  return "NUL";
}

Expected<NativeSocket> duplicateSocket(NativeSocket socket) {
  // Asio cannot give up a socket it has tied to its completion port on every
  // Windows (nor under wine); a duplicate through Winsock is free of it.
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0) {
    return Error("duplication du socket: erreur systeme " + std::to_string(::WSAGetLastError()));
  }
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) {
    return Error("duplication du socket: erreur systeme " + std::to_string(::WSAGetLastError()));
  }
  return static_cast<NativeSocket>(copy);
}

void closeSocket(NativeSocket socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

void shutdownSocket(NativeSocket socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

Status setKeepAlive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds dead) {
  // Windows sends ten probes before it gives a connection up.
  constexpr long long kProbes = 10;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::max<long long>(1, idle.count()) * 1000);
  values.keepaliveinterval =
      static_cast<ULONG>(std::max<long long>(1000, dead.count() * 1000 / kProbes));
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
                 0, &returned, nullptr, nullptr) != 0) {
    return Error("keepalive TCP: erreur systeme " + std::to_string(::WSAGetLastError()));
  }
  return {};
}

}  // namespace orvane::installer::platform
