// The proxy prompt is the kit's alert, whose text is laid out by Pango:
// fontconfig loses a few small blocks while it parses its configuration (once
// per process) and Pango's font map, kept for the whole process, holds
// fontconfig patterns where the leak checker cannot see them. Sanitizer
// builds ignore exactly fontconfig's own blocks (its frames have no frame
// pointers, so the allocating frame is the library itself).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
