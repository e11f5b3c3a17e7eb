// Child processes on Windows: CreateProcessW with only the pipe handles inherited, each child
// in a job object of its own that kills it (and whatever it started) when the job's last
// handle closes, so a core never outlives the client, even when the client is killed.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "platform/windows/win32.h"

namespace zantrivola::platform {
namespace {

using win::Handle;
using win::Narrow;
using win::Widen;

// Exit code given to processes we terminate, as other runtimes do for a forced kill.
constexpr UINT kKilledExitCode = 1;

bool hasSeparator(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> pathExtensions() {
  std::string value;
  if (!win::GetEnv(L"PATHEXT", value) || base::TrimSpace(value).empty())
    value = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  for (auto e : base::Split(value, ";")) {
    std::string ext = base::ToLowerASCII(base::TrimSpace(e));
    if (ext.empty()) continue;
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    exts.push_back(ext);
  }
  return exts;
}

// The file itself when it has an extension and exists, else the first "file+ext" that exists.
std::optional<std::string> findExecutable(const std::string& file,
                                          const std::vector<std::string>& exts) {
  auto slash = file.find_last_of("\\/");
  std::string_view base = slash == std::string::npos ? std::string_view(file)
                                                     : std::string_view(file).substr(slash + 1);
  if (base.find('.') != std::string_view::npos && isFile(Widen(file))) return file;
  for (const auto& ext : exts) {
    if (isFile(Widen(file + ext))) return file + ext;
  }
  return std::nullopt;
}

// Windows' rules for one command-line argument (those CommandLineToArgvW and the C runtime
// undo): quote when needed, double the backslashes that precede a quote.
void appendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
}

std::wstring commandLine(const LaunchOptions& options) {
  std::wstring line;
  appendQuoted(line, Widen(options.program));
  for (const auto& a : options.args) {
    line.push_back(L' ');
    appendQuoted(line, Widen(a));
  }
  return line;
}

base::Result<std::string> resolveProgram(const std::string& program) {
  if (auto found = LookPath(program)) return *found;
  if (hasSeparator(program)) return program;  // CreateProcessW then names the cause
  return base::Error("exec: \"" + program + "\": executable file not found in %PATH%",
                     base::ErrorKind::kNotFound);
}

base::Result<Handle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::SystemError("open NUL", ::GetLastError());
  return Handle(h);
}

// A pipe whose write end the child inherits and whose read end stays ours alone.
base::Status makePipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return win::SystemError("pipe", ::GetLastError());
  read.reset(r);
  write.reset(w);
  if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0))
    return win::SystemError("pipe", ::GetLastError());
  return base::Ok();
}

int toDescriptor(Handle& h) {
  if (!h) return -1;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd >= 0) h.release();
  return fd;
}

// Owns a job object whose last handle kills every process in it.
base::Result<Handle> makeKillOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return win::SystemError("create job object", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
    return win::SystemError("configure job object", ::GetLastError());
  }
  return job;
}

class WindowsChild : public Child {
 public:
  WindowsChild(DWORD pid, Handle process, Handle job, int out, int err)
      : pid_(pid), process_(std::move(process)), job_(std::move(job)) {
    if (out >= 0) stdout_ = std::make_unique<PipeReader>(out);
    if (err >= 0) stderr_ = std::make_unique<PipeReader>(err);
  }
  ~WindowsChild() override {
    // A child that was never waited for is killed; closing the job ends anything it started.
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
      if (!ended) terminateLocked();
    }
    if (!ended) (void)Wait(base::Context::Background());
  }

  int pid() const override { return static_cast<int>(pid_); }

  std::unique_ptr<PipeReader> TakeStdout() override {
    std::lock_guard lock(mu_);
    return std::move(stdout_);
  }
  std::unique_ptr<PipeReader> TakeStderr() override {
    std::lock_guard lock(mu_);
    return std::move(stderr_);
  }

  base::Status Kill() override {
    std::lock_guard lock(mu_);
    if (ended_) return base::Ok();
    DWORD err = terminateLocked();
    // Terminating a process that has just ended is refused; that is success here.
    if (err != ERROR_SUCCESS && ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return win::SystemError("kill", err);
    }
    return base::Ok();
  }

  base::Result<ExitStatus> Wait(const base::Context& ctx) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ended_) return status_;
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
          DWORD code = 0;
          if (!::GetExitCodeProcess(process_.get(), &code)) code = static_cast<DWORD>(-1);
          ended_ = true;
          status_ = ExitStatus{static_cast<int>(code), 0};
          return status_;
        }
      }
      if (auto err = ctx.Err()) return *err;
      // Sleep on the process handle; wake now and then to notice a cancelled context.
      DWORD timeout = 200;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        timeout = static_cast<DWORD>(std::min<long long>(timeout, ms));
      }
      ::WaitForSingleObject(process_.get(), timeout);
    }
  }

  bool Exited() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Ends the whole job (helpers the core may start), falling back to the process alone.
  DWORD terminateLocked() {
    if (job_ && ::TerminateJobObject(job_.get(), kKilledExitCode)) return ERROR_SUCCESS;
    if (::TerminateProcess(process_.get(), kKilledExitCode)) return ERROR_SUCCESS;
    return ::GetLastError();
  }

  const DWORD pid_;
  Handle process_;
  Handle job_;
  mutable std::mutex mu_;
  bool ended_ = false;
  ExitStatus status_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
};

// What CreateProcessW produced.
struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// Starts `options` with the given standard handles as the only inherited ones.
base::Result<Started> create(const LaunchOptions& options, HANDLE in, HANDLE out, HANDLE err,
                             DWORD flags) {
  auto path = resolveProgram(options.program);
  if (!path.ok()) return path.error();
  std::wstring workdir = Widen(options.workdir);
  if (!workdir.empty()) {
    DWORD attrs = ::GetFileAttributesW(workdir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return win::SystemError("chdir " + options.workdir, ::GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return win::SystemError("chdir " + options.workdir, ERROR_DIRECTORY);
    }
  }

  // Only these handles reach the child, even while other threads create inheritable ones.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return win::SystemError("start " + path.value(), ::GetLastError());
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::SystemError("start " + path.value(), ::GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (options.hide_window) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  si.lpAttributeList = attrs;

  std::wstring app = Widen(path.value());
  std::wstring line = commandLine(options);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        workdir.empty() ? nullptr : workdir.c_str(), &si.StartupInfo, &pi)) {
    return win::SystemError("exec " + path.value(), ::GetLastError());
  }
  Started s;
  s.process.reset(pi.hProcess);
  s.thread.reset(pi.hThread);
  s.pid = pi.dwProcessId;
  return s;
}

}  // namespace

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::_close(fd_);
}

base::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (::ReadFile(h, buf, want, &got, nullptr)) return static_cast<size_t>(got);
  DWORD err = ::GetLastError();
  // The child closed its end: the end of the stream.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
  return win::SystemError("read", err);
}

base::Result<std::unique_ptr<Child>> spawnChild(const LaunchOptions& options) {
  auto in = openNul(GENERIC_READ);
  if (!in.ok()) return in.error();
  Handle outRead, outWrite, errRead, errWrite, nul;
  if (options.output == OutputMode::kDiscard) {
    auto n = openNul(GENERIC_WRITE);
    if (!n.ok()) return n.error();
    nul = std::move(n.value());
  } else {
    if (auto st = makePipe(outRead, outWrite); !st.ok()) return st.error();
    if (options.output == OutputMode::kPipes) {
      if (auto st = makePipe(errRead, errWrite); !st.ok()) return st.error();
    }
  }
  HANDLE childOut = options.output == OutputMode::kDiscard ? nul.get() : outWrite.get();
  HANDLE childErr = options.output == OutputMode::kPipes      ? errWrite.get()
                    : options.output == OutputMode::kCombined ? outWrite.get()
                                                              : nul.get();
  auto job = makeKillOnCloseJob();
  if (!job.ok()) return job.error();

  // Suspended until it is in its job, so nothing it starts can escape the job.
  auto started = create(options, in.value().get(), childOut, childErr, CREATE_SUSPENDED);
  if (!started.ok()) return started.error();
  Started& s = started.value();
  if (!::AssignProcessToJobObject(job.value().get(), s.process.get())) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(s.process.get(), kKilledExitCode);
    return win::SystemError("assign job object", err);
  }
  if (::ResumeThread(s.thread.get()) == static_cast<DWORD>(-1)) {
    DWORD err = ::GetLastError();
    ::TerminateJobObject(job.value().get(), kKilledExitCode);
    return win::SystemError("resume " + options.program, err);
  }
  // Our copies of the child's ends must close, or reading would never see the end.
  outWrite.reset();
  errWrite.reset();
  return std::unique_ptr<Child>(new WindowsChild(s.pid, std::move(s.process),
                                                 std::move(job.value()), toDescriptor(outRead),
                                                 toDescriptor(errRead)));
}

base::Status LaunchDetached(const LaunchOptions& options) {
  auto in = openNul(GENERIC_READ);
  if (!in.ok()) return in.error();
  auto out = openNul(GENERIC_WRITE);
  if (!out.ok()) return out.error();
  // No job: the browser outlives the client by design.
  auto started = create(options, in.value().get(), out.value().get(), out.value().get(),
                        CREATE_NEW_PROCESS_GROUP);
  if (!started.ok()) return started.error();
  return base::Ok();
}

std::optional<ProcessIdentity> IdentifyProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid)));
  if (!h) return std::nullopt;
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  ProcessIdentity id{
      pid, (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime};
  return id;
}

base::Result<bool> KillStrayProcess(const ProcessIdentity& identity, const base::Context& ctx) {
  // The handle pins the process: once it matches, the id cannot pass to a successor.
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(identity.pid)));
  if (!h) return false;
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return false;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return false;
  unsigned long long start =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  if (start != identity.start_time) return false;
  if (!::TerminateProcess(h.get(), kKilledExitCode) &&
      ::WaitForSingleObject(h.get(), 0) != WAIT_OBJECT_0) {
    return win::SystemError("kill", ::GetLastError());
  }
  while (::WaitForSingleObject(h.get(), 20) != WAIT_OBJECT_0) {
    if (auto err = ctx.Err()) return *err;
  }
  return true;
}

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto exts = pathExtensions();
  if (hasSeparator(name)) return findExecutable(name, exts);
  std::string path;
  if (!win::GetEnv(L"PATH", path)) return std::nullopt;
  for (auto entry : base::Split(path, ";")) {
    std::string dir(entry);
    // Entries may be quoted to hold semicolons or spaces.
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
    if (auto found = findExecutable(dir + name, exts)) return found;
  }
  return std::nullopt;
}

}  // namespace zantrivola::platform
