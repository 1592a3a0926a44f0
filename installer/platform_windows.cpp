// Windows side of the platform shim (built by the Windows cross build).
// winsock2.h first: windows.h alone would bring in the old winsock.h.
#include <winsock2.h>
// (apart, so that the order stays)
#include <windows.h>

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

Error lastError(const std::string& what) {
  return Error(what + ": erreur systeme " + std::to_string(::GetLastError()));
}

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
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + widen(address);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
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

}  // namespace orvane::installer::platform
