// matching.h: placeholder; the matching module writes this header.
#ifndef KESTREL_MATCHING_H
#define KESTREL_MATCHING_H
#endif
