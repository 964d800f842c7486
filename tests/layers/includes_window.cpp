// Compiled against one layer's include root: only the station may see the window.
#include "app/SDIMain.h"
