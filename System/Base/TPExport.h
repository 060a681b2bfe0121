/* Marks the declarations that libterrapos.so exports. The library is built
 * with hidden visibility, so everything without this mark stays inside it.
 * Plain C: the public C header includes it. */
#ifndef TERRAPOS_TPEXPORT_H
#define TERRAPOS_TPEXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TP_EXPORT __attribute__((visibility("default")))
#else
#define TP_EXPORT
#endif

#endif
