// Kernel threads interface (written with the dispatcher room).
#pragma once

#include <oxkrnl/types.h>
