// FOR TESTS ONLY — never shipped. The core library that a libVLC folder holds
// beside the library (libvlccore.dll / libvlccore.so.9); the libVLC stand-in
// (libvlc_standin.cpp) needs nothing of it, the folder search does.
#ifdef _WIN32
extern "C" __declspec(dllexport) int libvlc_standin_core_present() { return 1; }
#else
extern "C" __attribute__((visibility("default"))) int libvlc_standin_core_present() { return 1; }
#endif
