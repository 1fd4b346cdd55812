// The viewer's static files, embedded into the executable at build time: each file's bytes sit
// in read-only data between the symbols <symbol>_begin and <symbol>_end (see assets.inc).
#define NIMBREL_APIDOC_FILE(symbol, path) \
  __asm__(                                \
      ".pushsection .rodata\n"            \
      ".globl " #symbol                   \
      "_begin\n"                          \
      ".hidden " #symbol                  \
      "_begin\n"                          \
      ".globl " #symbol                   \
      "_end\n"                            \
      ".hidden " #symbol "_end\n" #symbol \
      "_begin:\n"                         \
      ".incbin \"" path "\"\n" #symbol    \
      "_end:\n"                           \
      ".popsection\n");
#include "service/web/apidoc/assets.inc"
