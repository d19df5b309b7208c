// Linked into every executable of a sanitizer build. LeakSanitizer reads
// these at exit: allocations that third-party libraries keep for the life of
// the process on purpose (fontconfig's pattern cache behind Pango; libVLC's
// module bank and plugin data) are not ours to free and would otherwise fail
// every run that drew text or played a stream. Nor are the allocations that
// the constructors of libraries loaded at run time make (dl_open_worker on
// the stack): libVLC loads its plugins, and with them their libraries, on the
// thread that first needs one, and unloads them before the leak check, so no
// libVLC frame is left to name. Our own code is linked in, never loaded that
// way, and gets no pass.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libvlccore.so\n"
         "leak:libvlc.so\n"
         "leak:dl_open_worker\n";
}

// The table of matched suppressions would follow every clean run's output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
