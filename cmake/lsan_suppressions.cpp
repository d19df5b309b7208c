// Linked into every executable of a sanitizer build. LeakSanitizer reads
// these at exit: allocations that third-party libraries keep for the life of
// the process on purpose (fontconfig's pattern cache behind Pango; libVLC's
// module bank and plugin data) are not ours to free and would otherwise fail
// every run that drew text or played a stream. Our own code gets no pass.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libvlccore.so\n"
         "leak:libvlc.so\n";
}

// The table of matched suppressions would follow every clean run's output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
