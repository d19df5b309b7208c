// A scripted stand-in for libVLC, for the receive session's paths that the
// real library cannot be made to take on demand: a player that ends or
// fails, a decoder that falls silent, each object of the player failing
// to be made, and a player whose stop does not come back. Built as libvlc.so.5 (with an empty libvlccore.so.9 beside
// it) into a folder the session finds as "<runtime dir>/vlc", so the
// session loads it through its own search and binding, exactly as it loads
// libVLC. Only the tests of tests/receive/fake_vlc_session_posix_test.cpp
// and the engine's shutdown test (tests/app/engine_posix_test.cpp) use it.
//
// The test sets the script through fakevlc_configure() on its own handle of
// the library (which keeps it loaded, and its counts with it, across the
// session's loads and unloads).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using PlayCb = void(void* opaque, const void* samples, unsigned count, std::int64_t pts);

struct Script {
  int failAt = 0;       // 1 libvlc_new, 2 media, 3 player, 4 play; 0 none
  int state = 3;        // what get_state says once playing (3 libvlc_Playing)
  int audioBlocks = 0;  // 20 ms blocks "decoded" after play, then nothing
};

std::mutex mu;
Script script;
std::atomic<int> alive{0};   // instances + media + players made and not released
std::atomic<int> stops{0};   // libvlc_media_player_stop calls
std::atomic<int> stopHangMS{0};  // how long the next stop call hangs (a player that will not let go)

struct Player {
  PlayCb* play = nullptr;
  void* opaque = nullptr;
  std::thread audio;
  std::atomic<bool> stop{false};
};

int token;  // the instance and the media are this address; players are Player objects

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fakevlc_configure(int failAt, int state, int audioBlocks) {
  std::lock_guard lock(mu);
  script = Script{failAt, state, audioBlocks};
}
__attribute__((visibility("default"))) int fakevlc_alive() { return alive.load(); }
__attribute__((visibility("default"))) int fakevlc_stops() { return stops.load(); }
__attribute__((visibility("default"))) void fakevlc_hang_next_stop(int ms) { stopHangMS.store(ms); }

__attribute__((visibility("default"))) void* libvlc_new(int, const char* const*) {
  std::lock_guard lock(mu);
  if (script.failAt == 1) return nullptr;
  alive.fetch_add(1);
  return &token;
}
__attribute__((visibility("default"))) void libvlc_release(void*) { alive.fetch_sub(1); }

__attribute__((visibility("default"))) void* libvlc_media_new_location(void*, const char*) { return nullptr; }
__attribute__((visibility("default"))) void* libvlc_media_new_callbacks(void*, void*, void*, void*, void*, void*) {
  std::lock_guard lock(mu);
  if (script.failAt == 2) return nullptr;
  alive.fetch_add(1);
  return &token;
}
__attribute__((visibility("default"))) void libvlc_media_release(void*) { alive.fetch_sub(1); }

__attribute__((visibility("default"))) void* libvlc_media_player_new_from_media(void*) {
  std::lock_guard lock(mu);
  if (script.failAt == 3) return nullptr;
  alive.fetch_add(1);
  return new Player;
}
__attribute__((visibility("default"))) void libvlc_media_player_stop(void* p) {
  stops.fetch_add(1);
  if (const int hang = stopHangMS.exchange(0); hang > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hang));
  auto* player = static_cast<Player*>(p);
  player->stop.store(true);
  if (player->audio.joinable()) player->audio.join();
}
__attribute__((visibility("default"))) void libvlc_media_player_release(void* p) {
  libvlc_media_player_stop(p);
  stops.fetch_sub(1);  // a release stops without counting as the session's stop
  delete static_cast<Player*>(p);
  alive.fetch_sub(1);
}
__attribute__((visibility("default"))) int libvlc_media_player_play(void* p) {
  Script s;
  {
    std::lock_guard lock(mu);
    s = script;
  }
  if (s.failAt == 4) return -1;
  auto* player = static_cast<Player*>(p);
  if (s.audioBlocks > 0 && player->play) {
    player->audio = std::thread([player, blocks = s.audioBlocks] {
      std::vector<std::int16_t> samples(960, 1000);
      for (int i = 0; i < blocks && !player->stop.load(); ++i) {
        player->play(player->opaque, samples.data(), 960, i * 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  return 0;
}
__attribute__((visibility("default"))) int libvlc_media_player_get_state(void*) {
  std::lock_guard lock(mu);
  return script.state;
}
__attribute__((visibility("default"))) void libvlc_audio_set_callbacks(void* p, PlayCb* play, void*, void*, void*,
                                                                       void*, void* opaque) {
  auto* player = static_cast<Player*>(p);
  player->play = play;
  player->opaque = opaque;
}
__attribute__((visibility("default"))) void libvlc_audio_set_format(void*, const char*, unsigned, unsigned) {}

}  // extern "C"
