// Must not compile: a plug-in sees host/ only, not the host's own streams.
#include "corelib/filestream.h"
