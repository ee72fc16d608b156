// Linked into the AddressSanitizer builds of the test programs that start GStreamer.
//
// GLib grows its quark table by copying it into a larger one and keeps the old one on purpose,
// so that quarks are read without a lock; a process that makes more than 2048 quarks (GStreamer
// with webrtcbin does) ends with the first table unreachable. LeakSanitizer's fast unwinder
// stops inside GLib, which has no frame pointers, so every GLib allocation shows the same two
// frames and none can be told apart. The slow unwinder reaches the library constructor that made
// that first table, which lsan.supp names.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
