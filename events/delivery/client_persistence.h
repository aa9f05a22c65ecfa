// What client persistence offers the client module: the saving of one client's offline queue,
// called for every registered client when the module stops and when the system is about to
// leave its working state.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"

// Writes the client's queued events to the registry when its offline flags ask for it (the first
// failure is returned). PASSIVE_LEVEL.
NTSTATUS EvSaveOfflineQueueClient(_In_ EvClient* Client);
