// What client persistence offers the client module: its start and stop, and the saving of one
// client's offline queue, called for every registered client when the module stops and when the
// system is about to leave its working state. The restore of saved clients at start is
// EvLoadPersistentClients (frame/modules.h).
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"

// Called by the client module's start (before any save can run) and its stop (after the last
// offline queue was saved). The start looks up the kernel's transacted registry routines.
// PASSIVE_LEVEL.
void EvClientPersistenceStart();
void EvClientPersistenceStop();
// Whether saves and deletions of clients run in a kernel transaction on this system.
BOOLEAN EvClientSavesAreTransacted();

// Writes the client's queued events to the registry when its offline flags ask for it (the first
// failure is returned): one value, so the saved events are the old ones or the new ones. An empty
// queue writes an empty record that keeps the count of lost events. Takes the persistence lock
// and the queue's spin lock. PASSIVE_LEVEL.
NTSTATUS EvSaveOfflineQueueClient(_In_ EvClient* Client);
