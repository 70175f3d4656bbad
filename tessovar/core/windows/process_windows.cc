// Starting a program on Windows: one CreateProcessW call with the vector joined by the
// quoting rules that the program's own command-line split undoes (no shell, no cmd.exe).
// The child inherits exactly three handles (NUL as input, the write ends of two pipes),
// named in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST so that inheritable handles created by other
// threads at the same moment are not passed on. Both pipes are read with overlapped I/O on
// this thread, so the time limit bounds the whole run even when a grandchild keeps a pipe
// open. On time-out only the started process is terminated.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/errors.h"
#include "tessovar/core/process.h"
#include "tessovar/core/windows_command_line.h"

namespace tessovar::core {

namespace {

constexpr DWORD READ_CHUNK = 65536;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw InvalidArgument("text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  return wide;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                        nullptr);
  return out;
}

int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

// "[WinError 2] The system cannot find the file specified: 'prog'", of the matching kind.
[[noreturn]] void throw_windows_error(DWORD error, const std::string* path = nullptr) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string description = length > 0 ? narrow(buffer, length) : "unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!description.empty() &&
         (description.back() == '\n' || description.back() == '\r' || description.back() == '.')) {
    description.pop_back();
  }
  std::string text = "[WinError " + std::to_string(error) + "] " + description;
  if (path != nullptr) text += ": '" + *path + "'";
  throw_os_error_message(errno_for(error), text);
}

// A pipe whose read end we own (overlapped) and whose write end the child inherits.
struct ChildPipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

ChildPipe make_child_pipe() {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name =
      L"\\\\.\\pipe\\tessovar-exec-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  ChildPipe pipe;
  // One instance only, never remote, and the name must be new: nobody else can sit on it.
  pipe.read_end = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      READ_CHUNK, 0, nullptr));
  if (!pipe.read_end.valid()) throw_windows_error(::GetLastError());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write_end = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write_end.valid()) throw_windows_error(::GetLastError());
  return pipe;
}

class OutputCollector {
 public:
  explicit OutputCollector(std::int64_t limit) : limit_(static_cast<std::uint64_t>(limit)) {}
  void append(const char* data, std::size_t size) {
    if (output_.bytes.size() < limit_) {
      const std::uint64_t room = limit_ - output_.bytes.size();
      output_.bytes.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, size)));
    }
    total_ += size;
    output_.truncated = total_ > limit_;
  }
  BoundedOutput take() { return std::move(output_); }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  BoundedOutput output_;
};

// Overlapped reads of one pipe. Invariant: while `pending`, `overlapped` and `buffer` are in
// use by the system and must outlive the read (finish() waits for it).
class PipeReader {
 public:
  PipeReader(UniqueHandle pipe, std::int64_t limit)
      : pipe_(std::move(pipe)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        collector_(limit),
        buffer_(READ_CHUNK) {
    if (!event_.valid()) throw_windows_error(::GetLastError());
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { finish(); }

  bool open() const { return open_; }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Issues reads until one is pending or the pipe has ended.
  void start() {
    while (open_ && !pending_) {
      overlapped_ = OVERLAPPED{};
      overlapped_.hEvent = event_.get();
      ::ResetEvent(event_.get());
      if (::ReadFile(pipe_.get(), buffer_.data(), READ_CHUNK, nullptr, &overlapped_)) {
        collect(false);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        open_ = false;  // ERROR_BROKEN_PIPE: every writer has closed
      }
    }
  }

  // The pending read has completed (its event is set): take its bytes and read on.
  void completed() {
    pending_ = false;
    collect(false);
    start();
  }

  // Cancels a pending read and waits until the system has let go of the buffer.
  void finish() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      pending_ = false;
      collect(true);
    }
    open_ = false;
  }

  BoundedOutput take() { return collector_.take(); }

 private:
  void collect(bool wait) {
    DWORD got = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &got, wait ? TRUE : FALSE)) {
      if (got > 0) collector_.append(buffer_.data(), got);
    } else if (!wait) {
      open_ = false;
    }
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  OutputCollector collector_;
  std::vector<char> buffer_;
  OVERLAPPED overlapped_{};
  bool open_ = true;
  bool pending_ = false;
};

// The environment block: "name=value\0" entries sorted by name without regard to case, as
// CreateProcessW expects, ended by an extra NUL.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  wide.reserve(env.size());
  for (const auto& [name, value] : env) wide.emplace_back(widen(name), widen(value));
  std::stable_sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()),
                                  b.first.c_str(), static_cast<int>(b.first.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : wide) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (wide.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return variables;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names may begin with "=" (per-drive directories such as "=C:"); the separator is the
    // first "=" after the first character.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    variables.emplace_back(narrow(text.data(), equals),
                           narrow(text.data() + equals + 1, text.size() - equals - 1));
  }
  ::FreeEnvironmentStringsW(block);
  return variables;
}

ProcessOutcome run_process(const ProcessLaunch& launch) {
  if (launch.identity) throw InvalidArgument("child identity settings are unsupported on Windows");
  std::wstring command_line = widen(windows_command_line(launch.argv));
  std::wstring environment = environment_block(launch.environment);
  const std::wstring directory = launch.cwd ? widen(*launch.cwd) : std::wstring();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  if (!null_input.valid()) throw_windows_error(::GetLastError());
  ChildPipe out = make_child_pipe();
  ChildPipe err = make_child_pipe();

  HANDLE inherited[3] = {null_input.get(), out.write_end.get(), err.write_end.get()};
  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    throw_windows_error(::GetLastError());
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    throw_windows_error(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.write_end.get();
  startup.StartupInfo.hStdError = err.write_end.get();
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(
          nullptr, command_line.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
          environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
          &created)) {
    const DWORD error = ::GetLastError();
    // A bad working directory reports ERROR_DIRECTORY; name the directory then.
    if (error == ERROR_DIRECTORY && launch.cwd) throw_windows_error(error, &*launch.cwd);
    throw_windows_error(error, &launch.argv.front());
  }
  UniqueHandle process(created.hProcess);
  ::CloseHandle(created.hThread);
  null_input.reset();
  out.write_end.reset();
  err.write_end.reset();

  PipeReader readers[2] = {PipeReader(std::move(out.read_end), launch.output_limit_bytes),
                           PipeReader(std::move(err.read_end), launch.output_limit_bytes)};
  for (PipeReader& reader : readers) reader.start();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeout_seconds);
  bool ended = false;
  bool timed_out = false;
  while (readers[0].open() || readers[1].open() || !ended) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      timed_out = true;
      break;
    }
    HANDLE waits[3];
    int owners[3];
    DWORD count = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[i].pending()) {
        waits[count] = readers[i].event();
        owners[count++] = i;
      }
    }
    if (!ended) {
      waits[count] = process.get();
      owners[count++] = 2;
    }
    const DWORD wait_ms =
        static_cast<DWORD>(std::min<std::int64_t>(remaining.count(), INFINITE - 1));
    const DWORD signalled = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (signalled == WAIT_TIMEOUT) continue;  // the deadline check above ends the loop
    if (signalled == WAIT_FAILED || signalled >= WAIT_OBJECT_0 + count) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      throw_windows_error(error);
    }
    const int owner = owners[signalled - WAIT_OBJECT_0];
    if (owner == 2) {
      ended = true;
    } else {
      readers[owner].completed();
    }
  }

  ProcessOutcome outcome;
  if (timed_out) {
    if (!ended) {
      ::TerminateProcess(process.get(), 1);  // the started process only
      ::WaitForSingleObject(process.get(), INFINITE);
    }
    outcome.timed_out = true;
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    outcome.exit_code = static_cast<int>(code);
  }
  for (PipeReader& reader : readers) reader.finish();
  outcome.stdout_output = readers[0].take();
  outcome.stderr_output = readers[1].take();
  return outcome;
}

}  // namespace tessovar::core
