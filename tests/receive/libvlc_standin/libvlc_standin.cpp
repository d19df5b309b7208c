// FOR TESTS ONLY — never shipped: no runtime folder, archive or package
// carries this library (tests/windows/release_runtime_win_test.cpp checks
// the release archive for it).
//
// A decoding stand-in for libVLC 3.0, for machines where libVLC itself
// cannot be had: the Windows tests under Wine, whose runtime folder has no
// VLC. It is built as libvlc.dll (Windows, with FFmpeg's decoding libraries
// inside it and only Windows' own DLLs imported) and as libvlc.so.5 (Linux,
// against Debian's FFmpeg libraries), each with an empty core library and a
// plugins folder beside it, so the receive session finds and binds it
// through its own search exactly as it does libVLC.
//
// It exports exactly the libVLC entry points the program binds
// (src/receive/vlc_api.cpp, receive_session.cpp) and behaves as libVLC does
// as far as a receive session can see:
//   - play starts a thread of the player's own (libVLC's input thread),
//     which pulls the stream through the media's read callback, demuxes the
//     MPEG transport stream (forced, as "--demux=ts" asks), decodes AAC or
//     Opus and hands each decoded block, converted to the format that
//     libvlc_audio_set_format asked for (16-bit native, 48 kHz, mono), to
//     the play callback as soon as it is decoded, with its pts in
//     microseconds — libVLC's memory audio output does the same with no
//     caching;
//   - the state: unchanged when play returns, opening once the input thread
//     runs, playing once the demuxer is open,
//     ended when the read callback reports the end of the stream (0),
//     error when the stream cannot be opened (a read error before the
//     demuxer opened, or a media that was made from a location);
//     stopped after stop;
//   - stop waits for the thread (a read in progress must be ended by the
//     caller's read callback, as with libVLC); release stops first; media
//     are reference counted and live as long as a player holds them.
// Streams that are not MPEG-TS or hold no audio decode to nothing: the
// player plays on in silence, as libVLC's forced TS demuxer does.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define STANDIN_API  // exports: libvlc_standin.def
#else
#define STANDIN_API __attribute__((visibility("default")))
#endif

namespace {

using OpenCb = int(void* opaque, void** datap, std::uint64_t* sizep);
using ReadCb = std::ptrdiff_t(void* opaque, unsigned char* buf, std::size_t len);
using SeekCb = int(void* opaque, std::uint64_t offset);
using CloseCb = void(void* opaque);
using PlayCb = void(void* opaque, const void* samples, unsigned count, std::int64_t pts);
using PauseCb = void(void* opaque, std::int64_t pts);
using DrainCb = void(void* opaque);

// libvlc_state_t
enum : int { kNothingSpecial = 0, kOpening = 1, kPlaying = 3, kStopped = 5, kEnded = 6, kError = 7 };

constexpr int kReadSize = 32768;  // what libVLC's stream layer asks of an access at a time

struct Instance {
  std::atomic<int> refs{1};
  bool forceTS = false;  // "--demux=ts"
};

struct Media {
  std::atomic<int> refs{1};
  Instance* instance = nullptr;
  OpenCb* open = nullptr;
  ReadCb* read = nullptr;
  CloseCb* close = nullptr;
  void* opaque = nullptr;
};

struct Player {
  Media* media = nullptr;
  std::mutex mu;  // the audio settings
  PlayCb* play = nullptr;
  DrainCb* drain = nullptr;
  void* audioOpaque = nullptr;
  unsigned rate = 48000;
  unsigned channels = 1;
  std::atomic<int> state{kNothingSpecial};
  std::atomic<bool> stopping{false};
  std::thread input;
};

void retain(Instance* i) { i->refs.fetch_add(1); }
void release(Instance* i) {
  if (i->refs.fetch_sub(1) == 1) delete i;
}
void retain(Media* m) { m->refs.fetch_add(1); }
void release(Media* m) {
  if (m->refs.fetch_sub(1) == 1) {
    release(m->instance);
    delete m;
  }
}

// The read side of the media, as FFmpeg's I/O layer pulls it.
struct Source {
  Player* player;
  ReadCb* read;
  void* data;
  bool ended = false;  // the read callback said: end of stream
  bool failed = false;
};

int readPacket(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<Source*>(opaque);
  if (s->player->stopping.load()) return AVERROR_EXIT;
  const std::ptrdiff_t n = s->read(s->data, buf, static_cast<std::size_t>(size));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    s->ended = true;
    return AVERROR_EOF;
  }
  s->failed = true;
  return AVERROR(EIO);
}

int interrupted(void* opaque) { return static_cast<Player*>(opaque)->stopping.load() ? 1 : 0; }

// One audio elementary stream's decoder and converter.
struct Decoder {
  int stream = -1;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVChannelLayout inLayout{};
  int inRate = 0;
  int inFormat = -1;
  std::vector<std::int16_t> out;

  ~Decoder() { reset(); }
  void reset() {
    avcodec_free_context(&codec);
    swr_free(&swr);
    av_channel_layout_uninit(&inLayout);
    inRate = 0;
    inFormat = -1;
    stream = -1;
  }

  bool open(const AVStream* st) {
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (dec == nullptr) return false;
    codec = avcodec_alloc_context3(dec);
    if (codec == nullptr || avcodec_parameters_to_context(codec, st->codecpar) < 0 ||
        avcodec_open2(codec, dec, nullptr) < 0) {
      avcodec_free_context(&codec);
      return false;
    }
    stream = st->index;
    return true;
  }

  // The converter for this frame's shape (made again when the shape changes).
  bool converterFor(const AVFrame* f, unsigned rate, unsigned channels) {
    if (swr != nullptr && f->sample_rate == inRate && f->format == inFormat &&
        av_channel_layout_compare(&f->ch_layout, &inLayout) == 0)
      return true;
    swr_free(&swr);
    av_channel_layout_uninit(&inLayout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, static_cast<int>(channels));
    const int made = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(rate),
                                         // FFmpeg 5 takes the layouts as non-const.
                                         const_cast<AVChannelLayout*>(&f->ch_layout),
                                         static_cast<AVSampleFormat>(f->format), f->sample_rate,
                                         0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (made < 0 || swr_init(swr) < 0) {
      swr_free(&swr);
      return false;
    }
    av_channel_layout_copy(&inLayout, &f->ch_layout);
    inRate = f->sample_rate;
    inFormat = f->format;
    return true;
  }
};

void deliver(Player* p, Decoder& d, const AVFrame* f, std::int64_t ptsUS) {
  PlayCb* play;
  void* opaque;
  unsigned rate, channels;
  {
    std::lock_guard lock(p->mu);
    play = p->play;
    opaque = p->audioOpaque;
    rate = p->rate;
    channels = p->channels;
  }
  if (play == nullptr || channels == 0 || rate == 0) return;
  if (!d.converterFor(f, rate, channels)) return;
  const int room = swr_get_out_samples(d.swr, f->nb_samples);
  if (room <= 0) return;
  d.out.resize(static_cast<std::size_t>(room) * channels);
  auto* outPlane = reinterpret_cast<std::uint8_t*>(d.out.data());
  const int n = swr_convert(d.swr, &outPlane, room, const_cast<const std::uint8_t**>(f->extended_data),
                            f->nb_samples);
  if (n > 0) play(opaque, d.out.data(), static_cast<unsigned>(n), ptsUS);
}

void runInput(Player* p) {
  // As libVLC's: the state turns to opening once the input thread runs, not
  // when play returns.
  p->state.store(kOpening);
  Media* m = p->media;
  if (m->read == nullptr) {  // a media made from a location: nothing this stand-in can open
    p->state.store(kError);
    return;
  }
  void* data = m->opaque;
  std::uint64_t size = 0;
  if (m->open != nullptr && m->open(m->opaque, &data, &size) != 0) {
    p->state.store(kError);
    return;
  }
  Source source{p, m->read, data};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadSize));
  AVIOContext* io = avio_alloc_context(buffer, kReadSize, 0, &source, &readPacket, nullptr, nullptr);
  AVFormatContext* fmt = avformat_alloc_context();
  int endState = kEnded;
  if (io == nullptr || fmt == nullptr) {
    if (io == nullptr) av_free(buffer);
    endState = kError;
  } else {
    io->seekable = 0;
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->interrupt_callback = AVIOInterruptCB{&interrupted, p};
    // libVLC's TS demuxer takes a stream's codec from its stream type. FFmpeg
    // would first probe an AAC stream's payload, with demuxers the Windows
    // build does not have, for 2500 packets (two and a half minutes of a
    // link) before it hands over the first one.
    fmt->max_probe_packets = 1;
    const AVInputFormat* forced = m->instance->forceTS ? av_find_input_format("mpegts") : nullptr;
    if (avformat_open_input(&fmt, nullptr, forced, nullptr) < 0) {
      // avformat_open_input frees the context on failure.
      endState = source.ended ? kEnded : kError;
    } else {
      p->state.store(kPlaying);
      Decoder d;
      AVPacket* pkt = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      while (!p->stopping.load()) {
        const int r = av_read_frame(fmt, pkt);
        if (r == AVERROR(EAGAIN)) continue;
        if (r < 0) {
          endState = source.failed ? kError : kEnded;
          break;
        }
        const AVStream* st = fmt->streams[pkt->stream_index];
        if (d.stream < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) (void)d.open(st);
        if (pkt->stream_index == d.stream && avcodec_send_packet(d.codec, pkt) >= 0) {
          while (avcodec_receive_frame(d.codec, frame) >= 0) {
            const std::int64_t pts =
                frame->best_effort_timestamp == AV_NOPTS_VALUE
                    ? 0
                    : av_rescale_q(frame->best_effort_timestamp, st->time_base, AVRational{1, 1000000});
            deliver(p, d, frame, pts);
            av_frame_unref(frame);
          }
        }
        av_packet_unref(pkt);
      }
      av_frame_free(&frame);
      av_packet_free(&pkt);
      avformat_close_input(&fmt);
    }
    avformat_free_context(fmt);  // null after a close or a failed open
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  if (m->close != nullptr) m->close(data);
  if (p->stopping.load()) return;
  if (endState == kEnded) {
    DrainCb* drain;
    void* opaque;
    {
      std::lock_guard lock(p->mu);
      drain = p->drain;
      opaque = p->audioOpaque;
    }
    if (drain != nullptr) drain(opaque);
  }
  p->state.store(endState);
}

void stopPlayer(Player* p) {
  p->stopping.store(true);
  if (p->input.joinable()) p->input.join();
  p->stopping.store(false);
}

}  // namespace

extern "C" {

STANDIN_API Instance* libvlc_new(int argc, const char* const* argv) {
  auto* i = new Instance;
  for (int k = 0; k < argc && argv != nullptr; ++k) {
    if (argv[k] != nullptr && std::strcmp(argv[k], "--demux=ts") == 0) i->forceTS = true;
  }
  return i;
}

STANDIN_API void libvlc_release(Instance* i) {
  if (i != nullptr) release(i);
}

STANDIN_API Media* libvlc_media_new_location(Instance* i, const char* mrl) {
  if (i == nullptr || mrl == nullptr) return nullptr;
  auto* m = new Media;
  retain(i);
  m->instance = i;
  return m;
}

STANDIN_API Media* libvlc_media_new_callbacks(Instance* i, OpenCb* open, ReadCb* read, SeekCb* /*seek*/,
                                              CloseCb* close, void* opaque) {
  if (i == nullptr || read == nullptr) return nullptr;
  auto* m = new Media;
  retain(i);
  m->instance = i;
  m->open = open;
  m->read = read;
  m->close = close;
  m->opaque = opaque;
  return m;
}

STANDIN_API void libvlc_media_release(Media* m) {
  if (m != nullptr) release(m);
}

STANDIN_API Player* libvlc_media_player_new_from_media(Media* m) {
  if (m == nullptr) return nullptr;
  auto* p = new Player;
  retain(m);
  p->media = m;
  return p;
}

STANDIN_API void libvlc_media_player_stop(Player* p) {
  if (p == nullptr) return;
  stopPlayer(p);
  p->state.store(kStopped);
}

STANDIN_API void libvlc_media_player_release(Player* p) {
  if (p == nullptr) return;
  stopPlayer(p);
  release(p->media);
  delete p;
}

STANDIN_API int libvlc_media_player_play(Player* p) {
  if (p == nullptr) return -1;
  const int s = p->state.load();
  if (p->input.joinable() && (s == kOpening || s == kPlaying)) return 0;  // already playing
  stopPlayer(p);
  try {
    p->input = std::thread(runInput, p);
  } catch (...) {
    p->state.store(kError);
    return -1;
  }
  return 0;
}

STANDIN_API int libvlc_media_player_get_state(Player* p) { return p == nullptr ? kNothingSpecial : p->state.load(); }

STANDIN_API void libvlc_audio_set_callbacks(Player* p, PlayCb* play, PauseCb* /*pause*/, PauseCb* /*resume*/,
                                            PauseCb* /*flush*/, DrainCb* drain, void* opaque) {
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->play = play;
  p->drain = drain;
  p->audioOpaque = opaque;
}

STANDIN_API void libvlc_audio_set_format(Player* p, const char* /*format*/, unsigned rate, unsigned channels) {
  // libVLC converts to what is asked; the program asks for "S16N" only.
  if (p == nullptr) return;
  std::lock_guard lock(p->mu);
  p->rate = rate;
  p->channels = channels;
}

}  // extern "C"
