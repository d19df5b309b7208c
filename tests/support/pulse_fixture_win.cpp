// pulse_fixture.h on Windows (Wine): the server comes from PULSE_SERVER;
// sound goes in and out through winmm, which winepulse routes to it.
#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "support/pulse_fixture.h"

namespace pulse {

namespace {

constexpr std::size_t kBlockSamples = 960;  // 20 ms
// Four blocks of 20 ms keep up to 80 ms with the device, which is how late the feeder or reader
// thread may run before sound breaks up.
constexpr int kBlocks = 4;

// Playback and recording share this one format, 16-bit mono. Block align is channels times bytes
// per sample (1 * 2), and the byte rate is that times kRate, so these fields must change together.
WAVEFORMATEX pcmFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = kRate;
  f.nAvgBytesPerSec = kRate * 2;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  return f;
}

// Stops at the terminator or at MAXPNAMELEN, so a name that fills the whole array is not read past
// its end. WCHAR is 16 bits wide on Windows, hence the cast to char16_t.
std::string nameOf(const WCHAR* pname) {
  std::size_t n = 0;
  while (n < MAXPNAMELEN && pname[n]) ++n;
  return base::utf8(std::u16string_view(reinterpret_cast<const char16_t*>(pname), n));
}

// The first device whose UTF-8 name equals `name` exactly wins; one whose capabilities cannot be
// read is passed over. winmm's name field holds MAXPNAMELEN units, so a longer `name` cannot
// match.
base::Result<UINT> outputDevice(std::string_view name) {
  const UINT n = waveOutGetNumDevs();
  for (UINT d = 0; d < n; ++d) {
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(d, &caps, sizeof caps) == MMSYSERR_NOERROR && nameOf(caps.szPname) == name) return d;
  }
  return std::unexpected(base::errorf("saída %s não encontrada", std::string(name).c_str()));
}

base::Result<UINT> inputDevice(std::string_view name) {
  const UINT n = waveInGetNumDevs();
  for (UINT d = 0; d < n; ++d) {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(d, &caps, sizeof caps) == MMSYSERR_NOERROR && nameOf(caps.szPname) == name) return d;
  }
  return std::unexpected(base::errorf("entrada %s não encontrada", std::string(name).c_str()));
}

// winmm sets WHDR_DONE from outside our threads. The acquire load keeps later reads of the block
// and of dwBytesRecorded from moving ahead of the flag check.
bool isDone(const WAVEHDR& h) { return (__atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE) != 0; }

}  // namespace

// Made on the first successful call and then kept for the rest of the process; callers must not
// delete the pointer. A failure is not remembered, so the next call reads the environment again.
base::Result<Server*> Server::shared() {
  static std::mutex mu;
  static std::unique_ptr<Server> server;
  std::lock_guard lock(mu);
  if (server) return server.get();
  auto made = make();
  if (!made) return std::unexpected(made.error());
  server = std::move(*made);
  return server.get();
}

base::Result<std::unique_ptr<Server>> Server::make() {
  const char* given = std::getenv("PULSE_SERVER");
  if (!given || !*given) return base::fail("PULSE_SERVER não definido: sem servidor de som para o teste");
  std::unique_ptr<Server> s(new Server());
  s->address_ = given;
  return s;
}

Server::~Server() = default;

// Sinks cannot be created from here, so a test must name one that the server already has.
base::Result<std::uint32_t> loadSink(std::string_view, std::string_view) {
  return base::fail("pactl indisponível no Windows");
}

base::Status unloadModule(std::uint32_t) { return base::fail("pactl indisponível no Windows"); }

// ---- playing ---------------------------------------------------------------

struct Playback::Impl {
  HWAVEOUT out = nullptr;
  std::vector<int16_t> samples;
  std::array<std::array<int16_t, kBlockSamples>, kBlocks> blocks{};
  // winmm holds pointers to these headers and to the blocks while they are queued, so an Impl must
  // not move or be freed before the device is reset.
  std::array<WAVEHDR, kBlocks> headers{};
  // Next sample to play. start() advances it before the feeder exists, and afterwards only the
  // feeder does, so it needs no lock.
  std::size_t at = 0;
  std::jthread feeder;

  // The feeder must end first: waveOutReset marks every queued block done, and a live feeder would
  // queue them again. The reset must come before unpreparing and closing, which both fail while
  // blocks are queued.
  ~Impl() {
    if (feeder.joinable()) {
      feeder.request_stop();
      feeder.join();
    }
    if (out) {
      waveOutReset(out);
      for (auto& h : headers)
        if (h.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(out, &h, sizeof h);
      waveOutClose(out);
    }
  }

  // Loops over the samples without a gap. With 1000 samples the first block takes 0 to 959, the
  // second 960 to 999 and then 0 to 919, leaving `at` at 920.
  void fill(int i) {
    for (auto& s : blocks[i]) {
      s = samples[at];
      at = (at + 1) % samples.size();
    }
  }

  void feed(std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int i = 0; i < kBlocks; ++i) {
        if (!isDone(headers[i])) continue;
        fill(i);
        // Queuing the block again clears WHDR_DONE, so it is not refilled until it has been
        // played.
        waveOutWrite(out, &headers[i], sizeof(WAVEHDR));
      }
      Sleep(2);
    }
  }
};

base::Result<std::unique_ptr<Playback>> Playback::start(std::string_view sink, std::vector<int16_t> samples) {
  // fill() takes an index modulo the sample count, so an empty vector would divide by zero.
  if (samples.empty()) return base::fail("nada para tocar");
  auto server = Server::shared();
  if (!server) return std::unexpected(server.error());
  auto device = outputDevice(sink);
  if (!device) return std::unexpected(device.error());
  auto impl = std::make_unique<Impl>();
  impl->samples = std::move(samples);
  const WAVEFORMATEX f = pcmFormat();
  if (const MMRESULT r = waveOutOpen(&impl->out, *device, &f, 0, 0, CALLBACK_NULL); r != MMSYSERR_NOERROR) {
    // Keeps ~Impl from resetting and closing a handle that was never opened.
    impl->out = nullptr;
    return std::unexpected(base::errorf("waveOutOpen: %u", r));
  }
  for (int i = 0; i < kBlocks; ++i) {
    WAVEHDR& h = impl->headers[i];
    h.lpData = reinterpret_cast<LPSTR>(impl->blocks[i].data());
    h.dwBufferLength = kBlockSamples * sizeof(int16_t);
    waveOutPrepareHeader(impl->out, &h, sizeof h);
    impl->fill(i);
    waveOutWrite(impl->out, &h, sizeof h);
  }
  // The thread uses the Impl's heap address, which stays the same when the unique_ptr moves into
  // the Playback; ~Impl joins the thread before the memory goes.
  Impl* raw = impl.get();
  impl->feeder = std::jthread([raw](std::stop_token st) { raw->feed(st); });
  return std::unique_ptr<Playback>(new Playback(std::move(impl)));
}

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Playback::~Playback() { stop(); }

// Destroying the Impl does all the work, so a second call, or the destructor after stop(), finds
// nothing left to do.
void Playback::stop() { impl_.reset(); }

// ---- recording -------------------------------------------------------------

struct Recording::Impl {
  HWAVEIN in = nullptr;
  std::array<std::array<int16_t, kBlockSamples>, kBlocks> blocks{};
  std::array<WAVEHDR, kBlocks> headers{};
  // Guards `samples`, which the reader appends to while a test may be calling size().
  mutable std::mutex mu;
  std::vector<int16_t> samples;
  std::jthread reader;

  ~Impl() { finish(); }

  // Runs from both stop() and ~Impl; the second run finds no joinable thread and a null handle.
  // Blocks the reader has not copied by then are not added to `samples`.
  void finish() {
    if (reader.joinable()) {
      reader.request_stop();
      reader.join();
    }
    if (in) {
      waveInReset(in);
      for (auto& h : headers)
        if (h.dwFlags & WHDR_PREPARED) waveInUnprepareHeader(in, &h, sizeof h);
      waveInClose(in);
      in = nullptr;
    }
  }

  // Waits on one block at a time, in the order they were queued, so the samples stay in time
  // order.
  void read(std::stop_token stop) {
    int i = 0;
    while (!stop.stop_requested()) {
      WAVEHDR& h = headers[i];
      if (!isDone(h)) {
        Sleep(1);
        continue;
      }
      {
        std::lock_guard lock(mu);
        const std::size_t n = h.dwBytesRecorded / sizeof(int16_t);
        samples.insert(samples.end(), blocks[i].begin(), blocks[i].begin() + static_cast<std::ptrdiff_t>(n));
      }
      h.dwBytesRecorded = 0;
      // Only after the copy may the device have the block back, since it will overwrite it.
      waveInAddBuffer(in, &h, sizeof h);
      i = (i + 1) % kBlocks;
    }
  }
};

base::Result<std::unique_ptr<Recording>> Recording::start(std::string_view sink) {
  auto server = Server::shared();
  if (!server) return std::unexpected(server.error());
  auto device = inputDevice(monitorName(sink));
  if (!device) return std::unexpected(device.error());
  auto impl = std::make_unique<Impl>();
  const WAVEFORMATEX f = pcmFormat();
  if (const MMRESULT r = waveInOpen(&impl->in, *device, &f, 0, 0, CALLBACK_NULL); r != MMSYSERR_NOERROR) {
    impl->in = nullptr;
    return std::unexpected(base::errorf("waveInOpen: %u", r));
  }
  // All buffers are queued before waveInStart, so the device has somewhere to put the first
  // samples.
  for (int i = 0; i < kBlocks; ++i) {
    WAVEHDR& h = impl->headers[i];
    h.lpData = reinterpret_cast<LPSTR>(impl->blocks[i].data());
    h.dwBufferLength = kBlockSamples * sizeof(int16_t);
    waveInPrepareHeader(impl->in, &h, sizeof h);
    waveInAddBuffer(impl->in, &h, sizeof h);
  }
  if (const MMRESULT r = waveInStart(impl->in); r != MMSYSERR_NOERROR)
    return std::unexpected(base::errorf("waveInStart: %u", r));
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw](std::stop_token st) { raw->read(st); });
  return std::unique_ptr<Recording>(new Recording(std::move(impl)));
}

Recording::Recording(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Recording::~Recording() = default;

std::size_t Recording::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->samples.size();
}

std::vector<int16_t> Recording::stop() {
  // Joins the reader before the samples are moved out, so nothing is appended afterwards. A later
  // call returns an empty vector.
  impl_->finish();
  std::lock_guard lock(impl_->mu);
  return std::move(impl_->samples);
}

}  // namespace pulse
