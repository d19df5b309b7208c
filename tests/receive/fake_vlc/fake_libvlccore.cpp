// The core library that a libVLC folder must hold beside libvlc.so.5; the
// fake libVLC needs nothing of it.
extern "C" __attribute__((visibility("default"))) int fakevlccore_present() { return 1; }
