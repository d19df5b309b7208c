#include <windows.h>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/win_error.h"

namespace platform {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Inheritable handles exist only while this lock is held: a child started
// by another thread at the same moment would otherwise inherit our pipe
// ends and keep them open, and our reader would never see the end.
std::mutex& inheritLock() {
  static std::mutex mu;
  return mu;
}

struct PipeHandles {
  Handle read;
  Handle write;
};

// One end for the child (inheritable), the other ours only: by default the
// child writes; `childReads` hands it the read end instead (its standard
// input).
base::Result<PipeHandles> makePipe(bool childReads = false) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) {
    return std::unexpected(base::errorf("falha ao criar pipe: %s", windowsErrorText(GetLastError()).c_str()));
  }
  SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return PipeHandles{Handle(r), Handle(w)};
}

class PipeReader final : public base::ByteStream {
 public:
  HANDLE h = nullptr;
  base::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (!h) return base::fail("saída do processo indisponível");
    if (into.empty()) return std::size_t{0};
    DWORD got = 0;
    const DWORD want = into.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(into.size());
    if (ReadFile(h, into.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected(base::errorf("falha ao ler a saída do processo: %s", windowsErrorText(e).c_str()));
  }
};

}  // namespace

struct ChildProcess::Impl {
  Handle process;
  Handle out;
  PipeReader outReader;
  PipeReader extraReader;
  Handle in;  // the write end of the child's standard input, with a stop input
  std::string stopInput;
  bool stopAsked = false;  // under mu

  std::mutex mu;
  bool done = false;
  ChildExit exit;

  std::mutex joinMu;
  std::thread copier;

  ChildExit finish() {
    {
      std::lock_guard lock(mu);
      if (!done) {
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        done = true;
        exit.exited = !killed;
        exit.code = static_cast<int>(code);
      }
    }
    {
      std::lock_guard lock(joinMu);
      if (copier.joinable()) copier.join();
    }
    std::lock_guard lock(mu);
    return exit;
  }

  bool killed = false;  // under mu
};

namespace {

// The job every child joins: kill-on-close, and its one handle is never
// closed by us, so it closes when this process ends, however it ends, and
// takes the children with it. Null when the system refuses (the children
// then run without it, as before).
HANDLE childrenJob() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  kill();
  (void)wait();
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ChildSpec spec) {
  // A Windows child gets standard handles only; the C runtime's further
  // descriptors would need its private inheritance block.
  if (spec.extraOutput) return base::fail(kExtraOutputUnsupportedText);
  auto impl = std::make_unique<Impl>();
  Handle errRead;
  {
    std::lock_guard inherit(inheritLock());
    auto err = makePipe();
    if (!err) return std::unexpected(err.error());
    std::optional<PipeHandles> out;
    if (spec.stdoutMode == ChildStdout::pipe) {
      auto p = makePipe();
      if (!p) return std::unexpected(p.error());
      out = std::move(*p);
    }
    // FFmpeg, hidden and without a console of ours, can be asked to finish
    // only through its standard input ("q"), so a child with a stop input
    // reads a pipe of ours.
    std::optional<PipeHandles> in;
    if (!spec.stopInput.empty()) {
      auto p = makePipe(true);
      if (!p) return std::unexpected(p.error());
      in = std::move(*p);
    }

    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
    if (!nul) {
      return std::unexpected(base::errorf("falha ao abrir o dispositivo nulo: %s", windowsErrorText(GetLastError()).c_str()));
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = in ? in->read.get() : nul.get();
    si.hStdError = err->write.get();
    switch (spec.stdoutMode) {
      case ChildStdout::discard: si.hStdOutput = nul.get(); break;
      case ChildStdout::pipe: si.hStdOutput = out->write.get(); break;
      case ChildStdout::toStderr: si.hStdOutput = err->write.get(); break;
    }

    const std::string program(reinterpret_cast<const char*>(spec.program.u8string().c_str()));
    const std::string line = windowsCommandLine(program, spec.args);
    std::wstring cmd = base::wide(line);
    PROCESS_INFORMATION pi{};
    // Suspended until it is in our job, so not one instruction of it runs
    // outside.
    if (!CreateProcessW(spec.program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi)) {
      return std::unexpected(base::errorf(kChildStartFailedText, program.c_str(), windowsErrorText(GetLastError()).c_str()));
    }
    if (HANDLE job = childrenJob()) (void)AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    impl->process = Handle(pi.hProcess);
    errRead = std::move(err->read);
    if (out) {
      impl->out = std::move(out->read);
      impl->outReader.h = impl->out.get();
    }
    if (in) {
      impl->in = std::move(in->write);
      impl->stopInput = std::move(spec.stopInput);
    }
    // Our copies of the child's ends and the null device close here, so the
    // reads end when the child's do.
  }

  impl->copier = std::thread([h = std::move(errRead), sink = std::move(spec.onStderr)]() mutable {
    std::uint8_t buf[4096];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
      if (sink) sink(std::span<const std::uint8_t>(buf, got));
    }
  });
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

base::ByteStream& ChildProcess::output() { return impl_->outReader; }

// Never made (start refuses ChildSpec::extraOutput): a reader without a pipe.
base::ByteStream& ChildProcess::extraOutput() { return impl_->extraReader; }

std::uint32_t ChildProcess::id() const { return static_cast<std::uint32_t>(GetProcessId(impl_->process.get())); }

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return;
  // The process handle stays ours until the object goes away, so this can
  // only ever hit our own child.
  if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT) {
    if (TerminateProcess(impl_->process.get(), 1)) impl_->killed = true;
  }
}

void ChildProcess::requestStop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->done || impl_->stopAsked) return;
  impl_->stopAsked = true;
  if (!impl_->in || WaitForSingleObject(impl_->process.get(), 0) != WAIT_TIMEOUT) return;
  // A few bytes into an empty pipe: the write does not wait for the reader.
  // The pipe stays open, so the child finds the text whenever it looks.
  DWORD written = 0;
  (void)WriteFile(impl_->in.get(), impl_->stopInput.data(), static_cast<DWORD>(impl_->stopInput.size()), &written,
                  nullptr);
}

ChildExit ChildProcess::wait() {
  WaitForSingleObject(impl_->process.get(), INFINITE);
  return impl_->finish();
}

std::optional<ChildExit> ChildProcess::waitUntil(base::Deadline deadline) {
  for (;;) {
    const auto now = base::Clock::now();
    DWORD ms = 0;
    if (deadline > now) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ms = left > 60000 ? 60000 : static_cast<DWORD>(left + 1);
    }
    if (WaitForSingleObject(impl_->process.get(), ms) == WAIT_OBJECT_0) break;
    if (base::Clock::now() >= deadline) return std::nullopt;
  }
  return impl_->finish();
}

std::filesystem::path ffmpegProgram(const std::filesystem::path& runtimeDir) {
  return runtimeDir / "ffmpeg.exe";
}

}  // namespace platform
