// Must not compile: a plug-in sees host/ only, not guilib's sources.
#include "guilib/src/bitmapdata.h"
