// plugin_common.cpp -- helper routines for mechanisms (being written).
#include "plugin_common.h"
